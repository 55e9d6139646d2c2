// restore_perms: the ids and the snapshot's path asked of pf_common and pf_core at call time,
// the restore itself run without the interpreter lock. The lock is taken back only to read a
// field that is not plain digits, on the calling thread.
#include <climits>
#include <optional>
#include <string>
#include <string_view>

#include "binding/text_arg.h"
#include "pf_core/core.h"
#include "system/restore.h"

namespace pf::core {
namespace {

// int(text, base), the interpreter's own reading with its own ValueError.
long long interpreter_int(std::string_view field, int base) {
    py::gil_scoped_acquire locked;
    py::object text = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(field.data(), Py_ssize_t(field.size()), "surrogateescape"));
    if (!text) throw py::error_already_set();
    py::object value = py::reinterpret_steal<py::object>(PyLong_FromUnicodeObject(text.ptr(), base));
    if (!value) throw py::error_already_set();
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    return overflow > 0 ? LLONG_MAX : overflow < 0 ? LLONG_MIN : v;
}

RestoreIds restore_ids(const std::string& user) {
    const std::string web = pf_common::web_user();
    RestoreIds ids;
    ids.web_uid = pf_common::uid_of(web);
    ids.web_gid = pf_common::gid_of(web);
    ids.site_uid = pf_common::uid_of(user);
    return ids;
}

// Runs without the interpreter lock; None, or the sentence that tells what the hand-back could
// not change or reach.
py::object restore_unlocked(const std::string& path, const std::string& from, const std::string& snap,
                            const RestoreIds& ids) {
    const ReadInt read_int = interpreter_int;
    std::optional<std::string> unhanded;
    {
        py::gil_scoped_release unlocked;
        unhanded = restore_tree(path, from, snap, ids, read_int);
    }
    return unhanded ? py::object(py::str(*unhanded)) : py::object(py::none());
}

// None, or the sentence that tells what the hand-back could not change or reach; what the
// snapshot recorded and could not be put back is a RuntimeError. `recorded`: the folder the
// snapshot's paths begin with, when it was renamed since (None: `path`).
py::object restore_perms(py::handle site_id, const Text& path, const Text& user, py::handle recorded) {
    const RestoreIds ids = restore_ids(user);
    const std::string snap = pf_core::snap_path(site_id);
    return restore_unlocked(path, recorded.is_none() ? path.s : text_of(recorded), snap, ids);
}

// `_hand_back`: a restore without a snapshot, for a folder the snapshot does not describe.
py::object hand_back(const Text& path, const Text& user) {
    return restore_unlocked(path, path, std::string(), restore_ids(user));
}

}  // namespace

void register_restore(py::module_& m) {
    m.def("restore_perms", &restore_perms,
          "Put back the owners and modes of a site folder from its snapshot. Returns None, or what could not be "
          "handed back to the web server.",
          py::arg("site_id"), py::arg("path"), py::arg("user"), py::arg("recorded") = py::none());
    m.def("_hand_back", &hand_back,
          "Hand what the site user owns in a folder to the web server, as a restore without a snapshot does. "
          "Returns None, or what could not be handed back.",
          py::arg("path"), py::arg("user"));
}

}  // namespace pf::core
