// snapshot_perms: the permission snapshot of a site folder, written where snap_path says.
#include "binding/text_arg.h"
#include "pf_core/core.h"
#include "system/snapshot.h"

namespace pf::core {
namespace {

void snapshot_perms(py::handle site_id, const Text& path) {
    const std::string snap = pf_core::snap_path(site_id);
    py::gil_scoped_release unlocked;
    write_snapshot(snap, path);
}

}  // namespace

void register_snapshot(py::module_& m) {
    m.def("snapshot_perms", &snapshot_perms, "Record owner, group and mode of every entry of a site folder.",
          py::arg("site_id"), py::arg("path"));
}

}  // namespace pf::core
