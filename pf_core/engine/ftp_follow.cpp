// FTP accounts that aaPanel made for an isolated website after its isolation get the site user
// too, and are recorded so that un-isolating gives them their own ids back.
#include "system/file_io.h"
#include "binding/fallback.h"
#include "pf_core/engine/engine.h"
#include "pf_core/resources/accounts.h"

namespace pf::core {
namespace {

// False when a new account was recorded; true otherwise.
bool ftp_ok(py::object rec_object) {
    if (!path_exists(pf_common::ftp_pw())) return true;
    SiteRecord rec(rec_object);
    const py::str web(pf_common::web_user());
    const FtpMoveIds ids{account_lookup(IdOf::User, rec.user()), account_lookup(IdOf::User, web),
                         account_lookup(IdOf::Group, web)};
    py::set known;
    py::object entries = rec.ftp();
    if (!entries.is_none())
        for (py::handle entry : entries) known.add(SiteRecord::FtpEntry(entry).login());

    bool unchanged = true;
    for (const pf_core::FtpAccount& account : pf_core::ftp_users_for(rec.path())) {
        if (account.uid.equal(ids.site_uid)) continue;
        // A failed move, or one that lacks an id (the site user's, or the web server's to move
        // to or go back to), waits for the next pass, unlogged.
        quietly([&] {
            const pf_core::FtpAccount back = move_to_site_user(account, ids);
            if (known.contains(account.login)) return;
            rec.add_ftp(back.login, back.uid, back.gid);
            unchanged = false;
        });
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
