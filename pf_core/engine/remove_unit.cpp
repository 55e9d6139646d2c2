// Taking a site unit away with everything systemd and PHP-FPM keep of it.
#include <string>

#include "pf_core/engine/engine.h"

namespace pf::core {

void remove_unit(py::handle site_id) {
    const std::string unit = pf_core::unit_name(site_id);
    pf_common::run({"systemctl", "disable", "--now", unit}, Check::No);
    pf_core::rm(pf_core::unit_path(site_id));
    // What "systemctl set-property" wrote: the limits, kept across restarts.
    remove_folder("/etc/systemd/system.control/" + unit + ".d");
    pf_core::rm(pf_core::pool_path(site_id));
    pf_common::run({"systemctl", "daemon-reload"}, Check::No);
    pf_common::run({"systemctl", "reset-failed", unit}, Check::No);
}

void register_remove_unit(py::module_& m) {
    m.def("remove_unit", &remove_unit, "Stop and remove a site unit with its unit file, limits and pool file.",
          py::arg("sid"));
}

}  // namespace pf::core
