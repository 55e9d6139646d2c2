// Taking a site unit away with everything systemd and PHP-FPM keep of it.
#include <string>

#include "pf_core/engine/engine.h"

namespace pf::core {

void remove_unit(py::object site_id) {
    py::object unit = self.attr("unit_name")(site_id);
    run_cmd({py::str("systemctl"), py::str("disable"), py::str("--now"), unit}, false);
    self.attr("_rm")(self.attr("unit_path")(site_id));
    // What "systemctl set-property" wrote: the limits, kept across restarts.
    remove_folder("/etc/systemd/system.control/" + unit.cast<std::string>() + ".d");
    self.attr("_rm")(self.attr("pool_path")(site_id));
    run_cmd({py::str("systemctl"), py::str("daemon-reload")}, false);
    run_cmd({py::str("systemctl"), py::str("reset-failed"), unit}, false);
}

void register_remove_unit(py::module_& m) {
    m.def("remove_unit", &remove_unit, "Stop and remove a site unit with its unit file, limits and pool file.",
          py::arg("sid"));
}

}  // namespace pf::core
