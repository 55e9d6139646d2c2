#pragma once
// Which uids belong to site users. A site user's uid is handed out again once the user is gone,
// so no account may keep one as the ids to go back to.
#include <sys/types.h>

#include <pybind11/pybind11.h>

namespace pf::core {

// True when the account that holds `uid` is named as a site user is: "pf_" and a site id's
// decimal digits (user_name's form). A failing name service throws SysError.
bool is_site_user_uid(uid_t uid);
// The same for a uid as the FTP account file gives it; one no uid_t can hold is nobody's.
bool is_site_user_uid(pybind11::handle uid);

}  // namespace pf::core
