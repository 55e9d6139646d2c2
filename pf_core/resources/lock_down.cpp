// lock_down and _private_expr: the names of the lock-down resolved to ids, then the walk.
#include <optional>
#include <string>
#include <vector>

#include "binding/text_arg.h"
#include "pf_core/core.h"
#include "pf_core/resources/accounts.h"
#include "system/lock_down.h"

namespace pf::core {
namespace {

// A name as find's -user and chown read it: the account's id, else a number written in digits.
std::optional<unsigned> account_id(IdOf which, const std::string& name) {
    py::object id = account_lookup(which, py::str(name));
    if (!id.is_none()) return id.cast<unsigned>();
    if (name.empty() || name.size() > 10 || name.find_first_not_of("0123456789") != std::string::npos) return {};
    unsigned long long v = std::stoull(name);
    if (v >= 0xFFFFFFFFull) return {};
    return unsigned(v);
}

std::vector<std::string> texts(const py::object& list) {
    std::vector<std::string> out;
    for (py::handle p : list) out.push_back(p.cast<std::string>());
    return out;
}

// An optional text argument: None and "" both count as not given.
std::string given(py::handle v) {
    return v.is_none() ? std::string() : text_of(v);
}

// None, or the sentence that tells what could not be changed or reached.
py::object lock_down(const Text& path, const Text& user, py::handle only_owned_by, py::handle newer) {
    const std::string web = pf_common::web_user();
    const std::string stamp = given(newer), owner = given(only_owned_by);
    LockDownPlan plan;
    if (!stamp.empty() && !(plan.newer = reference_time(stamp))) return py::none();
    plan.site_uid = account_id(IdOf::User, user);
    plan.take_from = account_id(IdOf::User, owner.empty() ? web : owner);
    plan.web_gid = account_id(IdOf::Group, web);
    plan.private_names = texts(pf_core::private_files());
    plan.media_types = texts(pf_core::media_types());
    std::optional<std::string> failed;
    {
        py::gil_scoped_release unlocked;
        failed = lock_down_tree(path, plan);
    }
    return failed ? py::object(py::str(*failed)) : py::object(py::none());
}

// Not used by lock_down's own walk, which matches PRIVATE_FILES itself: the tests and
// bench/perms_bench.py call it to build the same selection for find(1).
py::list private_expr() {
    py::list items;
    for (py::handle p : pf_core::private_files()) {
        items.append("-name");
        items.append(p);
        items.append("-o");
    }
    py::list group;
    group.append("(");
    for (size_t i = 0; i + 1 < items.size(); ++i) group.append(items[i]);
    group.append(")");
    return group;
}

}  // namespace

void register_lock_down(py::module_& m) {
    m.def("lock_down", &lock_down,
          "Hand the web server's entries of a site folder to the site user and narrow the modes. Returns None, or "
          "what could not be changed or reached.",
          py::arg("path"), py::arg("user"), py::arg("only_owned_by") = py::none(), py::arg("newer") = py::none());
    m.def("_private_expr", &private_expr, "The private-file name group as find arguments.");
}

}  // namespace pf::core
