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
py::object repoint_php(py::object rec, py::object php, py::object inc, py::object log) {
    py::object sid = py_int(rec[py::str("id")]);
    py::object name = rec[py::str("name")];
    py::object old_php = record_get(rec, "php");
    py::object old_inc = record_get(rec, "php_inc");

    if (!php.equal(old_php)) {
        const std::string unit_text = self.attr("unit_conf")(sid, name, php).cast<std::string>();
        write_generated(self.attr("unit_path")(sid).cast<std::string>(), unit_text);
        py::object run = C.attr("run");
        run(command({py::str("systemctl"), py::str("daemon-reload")}));
        run(command({py::str("systemctl"), py::str("restart"), self.attr("unit_name")(sid)}));
        self.attr("wait_socket")(sid);  // a slow pool does not stop the switch
    }

    const std::string hook_text = self.attr("ext_conf")(sid, inc).cast<std::string>();
    write_generated(self.attr("ext_path")(name).cast<std::string>(), hook_text);

    py::tuple test = self.attr("nginx_test")();
    if (!py_truth(test[0])) throw RuntimeError("nginx -t failed: " + utf8_tail(py_str(test[1]), 300));
    self.attr("nginx_reload")();

    log(py::str("php " + py_str(name) + ": " + py_str(old_php) + " (" + py_str(old_inc) + ") -> " + py_str(php) +
                " (" + py_str(inc) + ")"));
    rec[py::str("php")] = php;
    rec[py::str("php_inc")] = inc;
    return rec;
}

}  // namespace

void register_repoint_php(py::module_& m) {
    m.def("repoint_php", &repoint_php,
          "Point an isolated site's unit and nginx hook at a new PHP version or include file.",
          py::arg("rec"), py::arg("php"), py::arg("inc"),
          py::arg("log") = py::reinterpret_borrow<py::object>(log_at_load.handle()));
}

}  // namespace pf::core
