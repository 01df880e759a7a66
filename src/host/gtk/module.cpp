// The module's entry: the parts it gives the program that loads it.
#include "host/module/module.hpp"
#include "host/gtk/backend.hpp"

extern "C" __attribute__((visibility("default"))) const morvex::host::module::Parts*
morvex_module_parts() {
    static const morvex::host::module::Parts parts{
        MORVEX_MODULE_BUILD,
        &morvex::host::gtk::make_backend,
        &morvex::host::updater::make_updater_work,
    };
    return &parts;
}
