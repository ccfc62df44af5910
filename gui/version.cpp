#include "gui/version.hpp"
