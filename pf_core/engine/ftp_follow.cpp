// FTP accounts that aaPanel made for an isolated website after its isolation get the site user
// too, and are recorded so that un-isolating gives them their own ids back.
#include "system/file_io.h"
#include "binding/fallback.h"
#include "pf_core/engine/engine.h"
#include "pf_core/resources/accounts.h"
#include "pf_core/resources/site_ids.h"

namespace pf::core {
namespace {

// False when a new account was recorded; true otherwise.
bool ftp_ok(py::object rec_object) {
    if (!path_exists(pf_common::ftp_pw())) return true;
    SiteRecord rec(rec_object);
    py::object uid = account_lookup(IdOf::User, rec.user());
    py::object web_uid = account_lookup(IdOf::User, py::str(pf_common::web_user()));
    py::object gid = account_lookup(IdOf::Group, py::str(pf_common::web_user()));
    // Without the site user or the web server's group there is nothing to move an account to;
    // Pure-FTPd's tool would take "-u None" as no change and report success.
    if (uid.is_none() || gid.is_none()) return true;
    py::set known;
    py::object entries = rec.ftp();
    if (!entries.is_none())
        for (py::handle entry : entries) known.add(SiteRecord::FtpEntry(entry).login());

    bool unchanged = true;
    for (const pf_core::FtpAccount& account : pf_core::ftp_users_for(rec.path())) {
        if (account.uid.equal(uid)) continue;
        // A failed move waits for the next pass, unlogged.
        quietly([&] {
            // An account on another site user's uid (its home moved in aaPanel from one isolated
            // website to this one) goes back to the web server's ids: once its user is gone,
            // nobody may hold files on that uid.
            const bool on_site_uid = is_site_user_uid(account.uid);
            if (on_site_uid && web_uid.is_none()) return;  // no ids to go back to yet: it waits
            pf_core::ftp_set(account.login, uid, gid);
            if (known.contains(account.login)) return;
            if (on_site_uid)
                rec.add_ftp(account.login, web_uid, gid);
            else
                rec.add_ftp(account.login, account.uid, account.gid);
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
