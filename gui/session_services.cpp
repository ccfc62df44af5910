#include "gui/session_services.hpp"

namespace tallyvox::gui {

Services production_services() {
    Services services;
    return services;
}

}  // namespace tallyvox::gui
