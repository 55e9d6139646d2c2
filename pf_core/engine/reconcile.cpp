// The reconcile pass: once a minute, every isolated website is brought back in line with what
// aaPanel changed behind the plugin's back.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include "system/errors.h"
#include "system/file_io.h"
#include "binding/interp.h"
#include "system/site_name.h"
#include "binding/text_arg.h"
#include "system/unique_fd.h"
#include "pf_core/engine/engine.h"
#include "pf_core/engine/pass_scope.h"

namespace pf::core {
namespace {

constexpr const char* kUnreadableList =
    "reconcile: the aaPanel website list could not be read; no website counts as gone in this pass";

struct Pass {
    py::object sites;  // the document's `sites`, whose entries of gone websites are deleted
    py::dict panel;    // aaPanel's websites by id
    bool list_readable = false;
    py::object log;
    bool changed = false;
    py::dict unit_states;  // unit name -> its state when the pass began, where it could be asked

    void say(const std::string& line) const { log(py::str(line)); }
};

// A record's name for the failure line: "None" when it has none or is no mapping at all.
std::string name_of(py::handle rec) {
    try {
        return py_str(rec[py::str("name")]);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return "None";
    }
}

bool is_paused(py::handle rec) {
    py::object paused = record_get(rec, "paused");
    return PyUnicode_Check(paused.ptr()) && paused.cast<std::string>() == "static";
}

void systemctl(const char* verb, py::handle unit) {
    C.attr("run")(command({py::str("systemctl"), py::str(verb), py::reinterpret_borrow<py::object>(unit)}),
                  py::arg("check") = false);
}

// A change of nginx's configuration stays only when nginx accepts it: then nginx is reloaded,
// else the change is taken out again.
void keep_if_nginx_passes(const Pass& pass, const std::string& kept, const std::string& taken_out,
                          const std::function<void()>& take_out) {
    py::tuple test = self.attr("nginx_test")();
    if (py_truth(test[0])) {
        self.attr("nginx_reload")();
        pass.say(kept);
    } else {
        take_out();
        pass.say(taken_out);
    }
}

// An empty file whose modification time is now.
void touch_empty(const std::string& path) {
    UniqueFd fd = open_with_mode(path, O_WRONLY | O_TRUNC, 0600);
    if (futimens(fd.get(), nullptr) != 0) throw_errno("futimens", path);
}

// A lost nginx hook file written again. One that nginx refuses is taken out again: left in
// place it would make every later reload of the server fail.
void restore_hook(const Pass& pass, py::handle sid, py::handle inc, const std::string& name) {
    const std::string hook = self.attr("ext_path")(name).cast<std::string>();
    make_dirs(folder_of(hook), kFolderMode);
    const std::string text = self.attr("ext_conf")(sid, inc).cast<std::string>();
    write_generated(hook, text);
    keep_if_nginx_passes(pass, "reconcile: nginx hook for " + name + " restored",
                         "reconcile: nginx hook for " + name + " removed again (nginx -t failed)",
                         [&] { self.attr("_rm")(hook); });
}

void restore_ext_include(Pass& pass, py::handle rec, const std::string& name) {
    if (py_truth(C.attr("add_ext_include")(name))) {
        rec[py::str("ext_include_added")] = py::bool_(true);
        pass.changed = true;
    }
    keep_if_nginx_passes(pass, "reconcile: extension include for " + name + " restored in the site config",
                         "reconcile: could not restore the extension include for " + name + " (nginx -t failed)",
                         [&] { C.attr("remove_ext_include")(name); });
}

// The stamp's new time is taken before the lock-down, so whatever changes while it runs is
// visited again by the next pass.
void renew_stamp(py::handle sid, py::handle rec) {
    const std::string stamp = self.attr("stamp_path")(sid).cast<std::string>();
    const std::string next = stamp + ".new";
    touch_empty(next);
    if (path_exists(stamp))
        self.attr("lock_down")(rec[py::str("path")], rec[py::str("user")], py::arg("newer") = stamp);
    if (rename(next.c_str(), stamp.c_str()) != 0) throw_errno("rename", next);
}

// The states of the units of every record, asked with one "is-active" when the pass begins: a
// command started per website would cost more than the walk of a small site folder. Records
// whose id does not read are left out (their turn fails on it); an answer that does not give one
// line per unit, or a command that cannot run, leaves each turn to ask for its own unit.
void ask_unit_states(Pass& pass, const py::list& pairs) {
    py::list units;
    for (py::handle pair : pairs) {
        try {
            units.append(self.attr("unit_name")(py::object(pair[py::int_(1)])[py::str("id")]));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    if (units.empty()) return;
    py::list argv = command({py::str("systemctl"), py::str("is-active")});
    for (py::handle unit : units) argv.append(unit);
    py::list states;
    try {
        py::tuple answer = C.attr("run")(argv, py::arg("check") = false);
        states = py::list(py::object(answer[1]).attr("splitlines")());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return;
    }
    if (states.size() != units.size()) return;
    for (size_t i = 0; i < units.size(); ++i) pass.unit_states[units[i]] = states[i];
}

// Restarts the pool unless it is active. A unit this turn started or restarted is asked again.
void check_pool(const Pass& pass, py::handle unit, bool started_in_turn, const std::string& name) {
    py::object state = started_in_turn ? py::none() : pass.unit_states.attr("get")(unit);
    if (state.is_none()) {
        py::tuple active = C.attr("run")(command({py::str("systemctl"), py::str("is-active"),
                                                  py::reinterpret_borrow<py::object>(unit)}),
                                         py::arg("check") = false);
        state = active[1];
    }
    if (!state.equal(py::str("active"))) {
        systemctl("restart", unit);
        pass.say("reconcile: restarted pool of " + name);
    }
}

// True when the turn ends here: the website is gone, or may be and the list cannot tell.
bool drop_if_gone(Pass& pass, py::handle key, py::handle rec, py::handle sid, py::handle site) {
    auto folder_gone = [&] {
        return !is_folder(py::object(rec[py::str("path")]).cast<std::string>());
    };
    if (!pass.list_readable) return folder_gone();
    if (!site.is_none() && !folder_gone()) return false;
    pass.say("reconcile: site " + py_str(rec[py::str("name")]) + " (" + py_str(sid) +
             ") is gone from aaPanel, cleaning up");
    self.attr("unisolate")(rec, pass.log, py::arg("site_gone") = true);
    if (PyObject_DelItem(pass.sites.ptr(), key.ptr()) != 0) throw py::error_already_set();
    pass.changed = true;
    return true;
}

// A name is only ever used in paths and nginx text when it is a plain host name.
bool is_plain_name(py::handle name) {
    if (!PyUnicode_Check(name.ptr())) return false;
    std::optional<std::string> text = encodable_text(name);
    return text && is_plain_host_name(*text);
}

// A new name that is not a plain host name is refused and the old one kept, so the website
// stays watched; renaming it back in aaPanel is then no rename at all. No hook file was ever
// written under a stored name that is not plain, so there is none to remove.
void follow_rename(Pass& pass, py::handle rec, py::handle site) {
    py::object old_name = rec[py::str("name")];
    py::object new_name = site[py::str("name")];
    if (new_name.equal(old_name)) return;
    if (!is_plain_name(new_name)) {
        pass.say("reconcile: " + py_str(old_name) + " keeps its name: the new name " + py_str(py::repr(new_name)) +
                 " given in aaPanel is not a plain host name");
        return;
    }
    if (is_plain_name(old_name)) self.attr("_rm")(self.attr("ext_path")(old_name));
    rec[py::str("name")] = new_name;
    pass.changed = true;
}

// The PHP follow-up: static mode, a new version or include file, the hook file, the include line.
// True when the turn ends here (the website is static).
bool follow_php(Pass& pass, py::handle rec, py::handle sid, py::handle unit, bool& started_in_turn) {
    const std::string name = py_str(rec[py::str("name")]);
    py::tuple include = C.attr("php_include")(rec[py::str("name")]);
    py::object php = include[0], inc = include[1];

    if (php.equal(py::str("00"))) {
        if (is_paused(rec)) return true;
        pass.say("reconcile: " + name + " switched to static (no PHP); pool stopped");
        self.attr("_rm")(self.attr("ext_path")(rec[py::str("name")]));
        self.attr("nginx_reload")();
        systemctl("stop", unit);
        rec[py::str("paused")] = py::str("static");
        pass.changed = true;
        return true;
    }
    if (php.is_none()) return false;
    if (is_paused(rec)) {
        rec.attr("__delitem__")("paused");
        systemctl("start", unit);
        rec[py::str("php")] = py::none();
        pass.changed = true;
        started_in_turn = true;
    }
    if (!php.equal(record_get(rec, "php")) || !inc.equal(record_get(rec, "php_inc"))) {
        started_in_turn = started_in_turn || !php.equal(record_get(rec, "php"));  // a restart
        self.attr("repoint_php")(rec, php, inc, pass.log);
        pass.changed = true;
    } else if (!path_exists(self.attr("ext_path")(rec[py::str("name")]).cast<std::string>())) {
        restore_hook(pass, sid, inc, name);
    }
    if (!py_truth(C.attr("ext_included_before_php")(rec[py::str("name")]))) restore_ext_include(pass, rec, name);
    return false;
}

void turn(Pass& pass, py::handle key, py::handle rec) {
    py::object sid = py_int(rec[py::str("id")]);
    py::object site = pass.panel.attr("get")(sid);
    if (drop_if_gone(pass, key, rec, sid, site)) return;
    if (pass.list_readable) follow_rename(pass, rec, site);

    py::object unit = self.attr("unit_name")(sid);
    bool started_in_turn = false;
    // A stored name that is not plain (kept from before such names were refused) names no nginx
    // file: the steps that need it wait for a rename, the pool, files and FTP are still followed.
    if (!is_plain_name(rec[py::str("name")]))
        pass.say("reconcile: site " + py_str(sid) + " (" + py_str(py::repr(rec[py::str("name")])) +
                 "): its name is not a plain host name, so its PHP and nginx steps wait for a rename in aaPanel");
    else if (follow_php(pass, rec, sid, unit, started_in_turn))
        return;

    check_pool(pass, unit, started_in_turn, py_str(rec[py::str("name")]));
    renew_stamp(sid, rec);
    if (!py_truth(self.attr("ftp_ok")(rec))) pass.changed = true;
}

// Each website's turn runs as a call of its own, so that whatever it raises, an error of the
// core or of the interpreter, reaches the handler as the interpreter's exception with its text.
// A turn that fails is logged and waits for the next pass; the other websites go on.
void take_turn(Pass& pass, py::handle key, py::handle rec) {
    if (auto error = failure_of([&pass, key, rec]() { turn(pass, key, rec); }))
        pass.say("reconcile " + name_of(rec) + ": " + *error);
}

bool reconcile(py::object st, py::object log) {
    Pass pass;
    pass.log = std::move(log);
    py::tuple listed = C.attr("aa_sites_checked")();
    pass.list_readable = py_truth(listed[1]);
    for (py::handle site : listed[0]) pass.panel[site[py::str("id")]] = site;

    pass.sites = st[py::str("sites")];
    py::list pairs(pass.sites.attr("items")());
    if (pairs.empty()) return false;
    if (!pass.list_readable) pass.say(kUnreadableList);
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
