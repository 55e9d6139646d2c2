// Following a PHP change aaPanel made to an isolated website: the unit on the new version's
// PHP-FPM, the nginx hook rebuilt from the new include file.
#include <string>

#include "system/errors.h"
#include "binding/interp.h"
#include "system/utf8.h"
#include "pf_core/engine/engine.h"

namespace pf::core {

namespace {

// Nothing is caught and nothing is undone: the record keeps its old version until a call
// succeeds, so the next reconcile pass tries again from the start.
py::object repoint_php(py::object rec_object, py::object php, py::object inc, py::object log) {
    SiteRecord rec(rec_object);
    const SiteId sid = rec.id();
    py::object name = rec.name();
    py::object old_php = rec.php();
    py::object old_inc = rec.php_inc();

    if (!php.equal(old_php)) {
        write_generated(pf_core::unit_path(sid), pf_core::unit_conf(sid, name, php));
        pf_common::run({"systemctl", "daemon-reload"}, Check::Yes);
        pf_common::run({"systemctl", "restart", pf_core::unit_name(sid)}, Check::Yes);
        pf_core::wait_socket(sid);  // a slow pool does not stop the switch
    }

    write_generated(pf_core::ext_path(name), pf_core::ext_conf(sid, inc));

    pf_core::Verdict test = pf_core::nginx_test();
    if (!test.ok) throw RuntimeError("nginx -t failed: " + utf8_tail(test.text, 300));
    pf_core::nginx_reload();

    write_log(log, "php " + py_str(name) + ": " + py_str(old_php) + " (" + py_str(old_inc) + ") -> " + py_str(php) +
                       " (" + py_str(inc) + ")");
    rec.set_php(php);
    rec.set_php_inc(inc);
    return rec_object;
}

}  // namespace

void register_repoint_php(py::module_& m) {
    m.def("repoint_php", &repoint_php,
          "Point an isolated site's unit and nginx hook at a new PHP version or include file.",
          py::arg("rec"), py::arg("php"), py::arg("inc"),
          py::arg("log") = py::reinterpret_borrow<py::object>(log_at_load.handle()));
}

}  // namespace pf::core
