// The reconcile pass: once a minute, every isolated website is brought back in line with what
// aaPanel changed behind the plugin's back.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "system/errors.h"
#include "system/file_io.h"
#include "system/path_text.h"
#include "binding/fallback.h"
#include "binding/interp.h"
#include "system/site_name.h"
#include "binding/text_arg.h"
#include "system/unique_fd.h"
#include "pf_core/engine/engine.h"
#include "pf_core/engine/pass_scope.h"
#include "pf_core/engine/site_folder.h"

namespace pf::core {
namespace {

constexpr const char* kUnreadableList =
    "reconcile: the aaPanel website list could not be read; no website counts as gone in this pass";

struct Pass {
    py::object sites;  // the document's `sites`, whose entries of gone websites are deleted
    py::object listed;  // aaPanel's websites as listed
    py::dict panel;     // aaPanel's websites by id
    bool list_readable = false;
    py::object log;
    bool changed = false;
    std::map<std::string, std::string> unit_states;  // unit -> its state when the pass began, where asked
};

// A record's name for the failure line: "None" when it has none or is no mapping at all.
std::string name_of(py::handle rec) {
    return or_value([&] { return SiteRecord(rec).name_text(); }, std::string("None"));
}

void systemctl(const char* verb, const std::string& unit) {
    pf_common::run({"systemctl", verb, unit}, Check::No);
}

// A change of nginx's configuration stays only when nginx accepts it: then nginx is reloaded,
// else the change is taken out again.
void keep_if_nginx_passes(const Pass& pass, const std::string& kept, const std::string& taken_out,
                          const std::function<void()>& take_out) {
    if (pf_core::nginx_test().ok) {
        pf_core::nginx_reload();
        write_log(pass.log, kept);
    } else {
        take_out();
        write_log(pass.log, taken_out);
    }
}

// An empty file whose modification time is now.
void touch_empty(const std::string& path) {
    UniqueFd fd = open_with_mode(path, O_WRONLY | O_TRUNC, 0600);
    if (futimens(fd.get(), nullptr) != 0) throw_errno("futimens", path);
}

// A lost nginx hook file written again. One that nginx refuses is taken out again: left in
// place it would make every later reload of the server fail.
void restore_hook(const Pass& pass, const SiteId& sid, py::handle inc, const std::string& name) {
    const std::string hook = pf_core::ext_path(py::str(name));
    make_dirs(folder_of(hook), kFolderMode);
    write_generated(hook, pf_core::ext_conf(sid, inc));
    keep_if_nginx_passes(pass, "reconcile: nginx hook for " + name + " restored",
                         "reconcile: nginx hook for " + name + " removed again (nginx -t failed)",
                         [&] { pf_core::rm(hook); });
}

void restore_ext_include(Pass& pass, SiteRecord& rec, const std::string& name) {
    if (pf_common::add_ext_include(py::str(name))) {
        rec.set_ext_include_added();
        pass.changed = true;
    }
    keep_if_nginx_passes(pass, "reconcile: extension include for " + name + " restored in the site config",
                         "reconcile: could not restore the extension include for " + name + " (nginx -t failed)",
                         [&] { pf_common::remove_ext_include(py::str(name)); });
}

// The stamp's new time is taken before the lock-down, so whatever changes while it runs is
// visited again by the next pass.
void renew_stamp(const Pass& pass, const SiteRecord& rec, const SiteId& sid) {
    const std::string stamp = pf_core::stamp_path(sid);
    const std::string next = stamp + ".new";
    touch_empty(next);
    if (path_exists(stamp))
        if (auto failed = pf_core::lock_down(rec.path(), rec.user(), stamp))
            write_log(pass.log, "reconcile " + rec.name_text() + ": " + *failed);
    if (rename(next.c_str(), stamp.c_str()) != 0) throw_errno("rename", next);
}

// The states of the units of every record, asked with one "is-active" when the pass begins: a
// command started per website would cost more than the walk of a small site folder. Records
// whose id does not read are left out (their turn fails on it); an answer that does not give one
// line per unit, or a command that cannot run, leaves each turn to ask for its own unit.
void ask_unit_states(Pass& pass, const py::list& pairs) {
    std::vector<std::string> units;
    for (py::handle pair : pairs)
        quietly([&] { units.push_back(pf_core::unit_name(SiteRecord(pair[py::int_(1)]).raw_id())); });
    if (units.empty()) return;
    Argv argv{"systemctl", "is-active"};
    for (const std::string& unit : units) argv << unit;
    std::vector<std::string> states;
    if (!quietly([&] { states = splitlines(pf_common::run(argv, Check::No).output(), false); })) return;
    if (states.size() != units.size()) return;
    for (size_t i = 0; i < units.size(); ++i) pass.unit_states[units[i]] = states[i];
}

// Restarts the pool unless it is active. A unit this turn started or restarted is asked again.
void check_pool(const Pass& pass, const std::string& unit, bool started_in_turn, const std::string& name) {
    auto known = pass.unit_states.find(unit);
    const std::string state = !started_in_turn && known != pass.unit_states.end()
                                  ? known->second
                                  : pf_common::run({"systemctl", "is-active", unit}, Check::No).output();
    if (state != "active") {
        systemctl("restart", unit);
        write_log(pass.log, "reconcile: restarted pool of " + name);
    }
}

// Un-isolates the record's website and drops the record, unless its site user could not be
// removed: then the record stays for the next pass to finish the un-isolation.
void unisolate_and_drop(Pass& pass, py::handle key, const SiteRecord& rec, py::handle site) {
    pf_core::unisolate(rec.object(), pass.log, site.is_none());
    pass.changed = true;
    if (rec.unisolating()) return;
    if (PyObject_DelItem(pass.sites.ptr(), key.ptr()) != 0) throw py::error_already_set();
}

// True when the turn ends here: the website is gone, or may be and the list cannot tell. A
// website aaPanel lists is never gone because its recorded folder is: aaPanel may have renamed it.
bool drop_if_gone(Pass& pass, py::handle key, const SiteRecord& rec, const SiteId& sid, py::handle site) {
    if (!pass.list_readable) return !is_folder(rec.path().cast<std::string>());
    if (!site.is_none()) return false;
    write_log(pass.log, "reconcile: site " + rec.name_text() + " (" + sid.text() + ") is gone from aaPanel, cleaning up");
    unisolate_and_drop(pass, key, rec, site);
    return true;
}

// A name is only ever used in paths and nginx text when it is a plain host name.
bool is_plain_name(py::handle name) {
    if (!PyUnicode_Check(name.ptr())) return false;
    std::optional<std::string> text = encodable_text(name);
    return text && is_plain_host_name(*text);
}

// Whether a website of aaPanel's list other than `sid` goes by `name`. Asked only on a rename,
// so a pass in which nothing was renamed never walks the list again.
bool held_by_another(const Pass& pass, const SiteId& sid, py::handle name) {
    for (py::handle listed : pass.listed) {
        pf_common::PanelSite other(listed);
        if (!other.id().equal(sid.value()) && other.name().equal(name)) return true;
    }
    return false;
}

// A new name that is not a plain host name, or that another website holds (whose nginx
// configuration would then be hooked to this website's pool), is refused and the old one kept,
// so the website stays watched; renaming it back in aaPanel is then no rename at all. No hook
// file was ever written under a stored name that is not plain, so there is none to remove.
void follow_rename(Pass& pass, SiteRecord& rec, const SiteId& sid, py::handle site) {
    py::object old_name = rec.name();
    py::object new_name = pf_common::PanelSite(site).name();
    if (new_name.equal(old_name)) return;
    const char* refusal = !is_plain_name(new_name)               ? "is not a plain host name"
                          : held_by_another(pass, sid, new_name) ? "is held by another website"
                                                                 : nullptr;
    if (refusal) {
        write_log(pass.log, "reconcile: " + py_str(old_name) + " keeps its name: the new name " +
                                py_str(py::repr(new_name)) + " given in aaPanel " + refusal);
        return;
    }
    if (is_plain_name(old_name)) pf_core::rm(pf_core::ext_path(old_name));
    rec.set_name(new_name);
    pass.changed = true;
}

// True while aaPanel gives the website another folder than the recorded one (another spelling of
// the same folder is none, the recorded folder renamed is one). Neither is then
// locked down nor are its FTP accounts moved: the recorded folder may now be another website's,
// and the new one was never snapshot, so only un-isolating and isolating again set it right. The
// log is told once per folder aaPanel names; the record keeps which. With no list to compare,
// the last answer stands.
bool folder_moved(Pass& pass, SiteRecord& rec, py::handle site) {
    if (!pass.list_readable) return rec.moved();
    py::object listed = pf_common::PanelSite(site).path();
    if (same_folder(rec.path(), listed)) {
        if (rec.moved()) {
            rec.clear_moved_to();
            pass.changed = true;
        }
        return false;
    }
    if (!rec.moved() || !same_folder(rec.moved_to(), listed)) {
        write_log(pass.log, "reconcile: the folder of " + rec.name_text() + " moved in aaPanel from " +
                                py_str(rec.path()) + " to " + py_str(listed) +
                                "; its files are no longer locked down: un-isolate and isolate it again");
        rec.set_moved_to(py::str(listed));
        pass.changed = true;
    }
    return true;
}

// The PHP follow-up: static mode, a new version or include file, the hook file, the include line.
// True when the turn ends here (the website is static).
bool follow_php(Pass& pass, SiteRecord& rec, const SiteId& sid, const std::string& unit, bool& started_in_turn) {
    const std::string name = rec.name_text();
    const pf_common::PhpInclude now = pf_common::php_include(rec.name());

    if (now.version.equal(py::str("00"))) {
        if (rec.paused_static()) return true;
        write_log(pass.log, "reconcile: " + name + " switched to static (no PHP); pool stopped");
        pf_core::rm(pf_core::ext_path(rec.name()));
        pf_core::nginx_reload();
        systemctl("stop", unit);
        rec.set_paused_static();
        pass.changed = true;
        return true;
    }
    if (now.version.is_none()) return false;
    if (rec.paused_static()) {
        rec.clear_paused();
        systemctl("start", unit);
        rec.set_php(py::none());
        pass.changed = true;
        started_in_turn = true;
    }
    if (!now.version.equal(rec.php()) || !now.include.equal(rec.php_inc())) {
        started_in_turn = started_in_turn || !now.version.equal(rec.php());  // a restart
        pf_core::repoint_php(rec.object(), now.version, now.include, pass.log);
        pass.changed = true;
    } else if (!path_exists(pf_core::ext_path(rec.name()))) {
        restore_hook(pass, sid, now.include, name);
    }
    if (!pf_common::ext_included_before_php(rec.name())) restore_ext_include(pass, rec, name);
    return false;
}

void turn(Pass& pass, py::handle key, py::handle rec_object) {
    SiteRecord rec(rec_object);
    const SiteId sid = rec.id();
    py::object site = pass.panel.attr("get")(sid.value());
    if (rec.unisolating()) {
        write_log(pass.log, "reconcile: the un-isolation of " + rec.name_text() + " (" + sid.text() +
                                ") did not finish; running it again");
        unisolate_and_drop(pass, key, rec, site);
        return;
    }
    if (drop_if_gone(pass, key, rec, sid, site)) return;
    if (keep_folder_id(rec)) pass.changed = true;
    if (pass.list_readable) follow_rename(pass, rec, sid, site);
    const bool moved = folder_moved(pass, rec, site);

    const std::string unit = pf_core::unit_name(sid);
    bool started_in_turn = false;
    // A stored name that is not plain (kept from before such names were refused) names no nginx
    // file: the steps that need it wait for a rename, the pool, files and FTP are still followed.
    if (!is_plain_name(rec.name()))
        write_log(pass.log, "reconcile: site " + sid.text() + " (" + py_str(py::repr(rec.name())) +
                                "): its name is not a plain host name, so its PHP and nginx steps wait for a rename "
                                "in aaPanel");
    else if (follow_php(pass, rec, sid, unit, started_in_turn))
        return;

    check_pool(pass, unit, started_in_turn, rec.name_text());
    // The stamp stays as it was while the folder is moved: a return to the recorded folder then
    // locks down what changed in the meantime.
    if (moved) return;
    renew_stamp(pass, rec, sid);
    if (!pf_core::ftp_ok(rec.object())) pass.changed = true;
}

// Each website's turn runs as a call of its own, so that whatever it raises, an error of the
// core or of the interpreter, reaches the handler as the interpreter's exception with its text.
// A turn that fails is logged and waits for the next pass; the other websites go on.
void take_turn(Pass& pass, py::handle key, py::handle rec) {
    if (auto error = failure_of([&pass, key, rec]() { turn(pass, key, rec); }))
        write_log(pass.log, "reconcile " + name_of(rec) + ": " + *error);
}

bool reconcile(py::object st, py::object log) {
    Pass pass;
    pass.log = std::move(log);
    pf_common::PanelList listed = pf_common::aa_sites_checked();
    pass.list_readable = listed.readable;
    pass.listed = listed.sites;
    for (py::handle site : listed.sites) pass.panel[pf_common::PanelSite(site).id()] = site;

    pass.sites = pf_common::sites_of(st);
    py::list pairs(pass.sites.attr("items")());
    if (pairs.empty()) return false;
    if (!pass.list_readable) write_log(pass.log, kUnreadableList);
    PassScope shared;
    ask_unit_states(pass, pairs);
    for (py::handle pair : pairs) take_turn(pass, pair[py::int_(0)], pair[py::int_(1)]);
    return pass.changed;
}

}  // namespace

void register_reconcile(py::module_& m) {
    m.def("reconcile", &reconcile,
          "One pass over the isolated sites, following what aaPanel changed. True when the state changed.",
          py::arg("st"), py::arg("log") = py::reinterpret_borrow<py::object>(log_at_load.handle()));
}

}  // namespace pf::core
