#pragma once
// Amounts and quantities as the trader reads them in messages: thousands grouped with commas.
#include <string>

namespace tallyvox {

// Two decimals: 125000 → "125,000.00", -3.5 → "-3.50".
std::string grouped_amount(double value);
// The shortest decimal form: 1500 → "1,500", 2.5 → "2.5".
std::string grouped_quantity(double value);
// A price: two decimals, up to four when the price has them: 249.1 → "249.10", 0.4537 → "0.4537".
std::string price_text(double value);

}  // namespace tallyvox
