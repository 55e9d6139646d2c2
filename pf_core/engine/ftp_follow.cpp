// FTP accounts that aaPanel made for an isolated website after its isolation get the site user
// too, and are recorded so that un-isolating gives them their own ids back.
#include "system/file_io.h"
#include "pf_core/engine/engine.h"
#include "pf_core/engine/pass_scope.h"

namespace pf::core {
namespace {

// False when a new account was recorded; true otherwise.
bool ftp_ok(py::object rec) {
    if (!path_exists(C.text("FTP_PW"))) return true;
    py::object uid = account_lookup("uid_of", rec[py::str("user")]);
    py::object gid = account_lookup("gid_of", C.attr("WEB_USER"));
    // Without the site user or the web server's group there is nothing to move an account to;
    // Pure-FTPd's tool would take "-u None" as no change and report success.
    if (uid.is_none() || gid.is_none()) return true;
    py::set known;
    py::object entries = record_get(rec, "ftp");
    if (!entries.is_none())
        for (py::handle entry : entries) known.add(entry[py::str("user")]);

    bool unchanged = true;
    for (py::handle account : self.attr("ftp_users_for")(rec[py::str("path")])) {
        py::object login = account[py::int_(0)], account_uid = account[py::int_(1)], account_gid = account[py::int_(2)];
        if (account_uid.equal(uid)) continue;
        try {
            self.attr("ftp_set")(login, uid, gid);
            if (known.contains(login)) continue;
            py::dict entry;
            entry["user"] = login;
            entry["uid"] = account_uid;
            entry["gid"] = account_gid;
            // A null list is replaced too: a moved account left unrecorded could never go back.
            if (record_get(rec, "ftp").is_none()) rec[py::str("ftp")] = py::list();
            rec[py::str("ftp")].attr("append")(entry);
            unchanged = false;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;  // a failed move waits for the next pass, unlogged
        }
    }
    return unchanged;
}

}  // namespace

void register_ftp_follow(py::module_& m) {
    m.def("ftp_ok", &ftp_ok,
          "Give the site user to new FTP accounts of the site folder. False when the record changed.",
          py::arg("rec"));
}

}  // namespace pf::core
