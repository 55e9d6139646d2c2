#pragma once
// Which uids belong to site users. No account may keep one as the ids to go back to: the ids
// stay a site user's range, and a site user of an older install may still hold a system uid that
// useradd hands out again once the user is gone.
#include <sys/types.h>

#include <pybind11/pybind11.h>

namespace pf::core {

// True when `uid` lies in SITE_IDS or the account that holds it is named as a site user is: "pf_"
// and a site id's decimal digits (user_name's form). A failing name service throws SysError.
bool is_site_user_uid(uid_t uid);
// The same for a uid as the FTP account file gives it; one no uid_t can hold is nobody's.
bool is_site_user_uid(pybind11::handle uid);

}  // namespace pf::core
