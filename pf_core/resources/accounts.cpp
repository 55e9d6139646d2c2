#include "pf_core/resources/accounts.h"

namespace pf::core {
namespace {

// The names of the pass that runs, if any (only touched with the interpreter lock held).
py::dict* pass_names = nullptr;

py::object ask(IdOf which, py::handle name) {
    return which == IdOf::User ? pf_common::uid_answer(name) : pf_common::gid_answer(name);
}

}  // namespace

void keep_account_names_in(py::dict* names) {
    pass_names = names;
}

py::object account_lookup(IdOf which, py::handle name) {
    if (!pass_names || !PyUnicode_CheckExact(name.ptr())) return ask(which, name);
    py::tuple key = py::make_tuple(int(which), name);
    if (pass_names->contains(key)) return (*pass_names)[key];
    py::object id = ask(which, name);
    (*pass_names)[key] = id;
    return id;
}

}  // namespace pf::core
