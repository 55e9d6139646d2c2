/*
 * Decides whether two paths name one folder, and whether a folder is the record's own. Paths are
 * compared first by their normalized text and then by device and inode. same_folder is the basis
 * of is_recorded_folder. keep_folder_id refreshes the record's ids. listed_folder asks aaPanel's
 * list which folder it now names and falls back to the record's moved_to.
 */
#include "pf_core/engine/site_folder.h"

#include <string>

#include "binding/text_arg.h"
#include "system/file_io.h"
#include "system/path_text.h"

namespace pf::core {
namespace {

// Only str and bytes count as path text: any other object gives nullopt, and same_folder then
// compares the objects themselves.
std::optional<std::string> path_text(py::handle path) {
    if (!PyUnicode_Check(path.ptr()) && !PyBytes_Check(path.ptr())) return std::nullopt;
    return encodable_text(path);
}

}  // namespace

bool same_folder(py::handle a, py::handle b) {
    const std::optional<std::string> x = path_text(a), y = path_text(b);
    if (!x || !y) return a.equal(b);
    // For example, "/www/a//" and "/www/a" match here without looking at the disk.
    if (without_empty_steps(*x) == without_empty_steps(*y)) return true;
    const std::optional<FolderId> ix = folder_id(*x), iy = folder_id(*y);
    return ix && iy && *ix == *iy;
}

std::optional<FolderId> folder_id_of(py::handle path) {
    const std::optional<std::string> text = path_text(path);
    return text ? folder_id(*text) : std::nullopt;
}

bool is_recorded_folder(const SiteRecord& rec, py::handle path) {
    const std::optional<FolderId> now = folder_id_of(path);
    if (!now) return false;
    const std::optional<FolderId> recorded = rec.folder_id();
    // At the recorded path the inode tells (a reboot may number the device anew); a record made
    // before the ids were kept takes the folder there for its own.
    if (same_folder(path, rec.path())) return !recorded || now->ino == recorded->ino;
    return recorded && *now == *recorded;
}

bool keep_folder_id(SiteRecord& rec) {
    const std::optional<FolderId> now = folder_id_of(rec.path());
    if (!now) return false;
    const std::optional<FolderId> recorded = rec.folder_id();
    // An unchanged id, or another inode at the recorded path, leaves the record as it is. The same
    // inode on a renumbered device updates it.
    if (recorded && (*recorded == *now || recorded->ino != now->ino)) return false;
    rec.set_folder_id(*now);
    return true;
}

std::optional<py::object> listed_folder(const SiteRecord& rec, const SiteId& sid) {
    const pf_common::PanelList list = pf_common::aa_sites_checked();
    std::optional<py::object> found;
    if (list.readable)
        for (py::handle listed : list.sites) {
            const pf_common::PanelSite site(listed);
            if (site.id().equal(sid.value())) found = site.path();  // the later of two stands, as in the pass
        }
    if (!found && rec.moved()) found = rec.moved_to();
    // Only a str is stripped, so a bytes path keeps its trailing "/".
    if (found && PyUnicode_Check(found->ptr())) found = found->attr("rstrip")("/");
    return found;
}

}  // namespace pf::core
