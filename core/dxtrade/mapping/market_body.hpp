#pragma once
// The JSON bodies of the DXtrade market-data subscriptions and the readers of the symbol-search
// and instrument answers. Pure: no network.
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/types.hpp"

namespace tallyvox::dxtrade {

// {"instruments":[...]}
std::string instrument_symbols_body(const std::vector<std::string>& symbols);
// {"symbolsToAdd":[...],"symbolsToRemove":[]}
std::string market_data_body(const std::vector<std::string>& symbols);
// Each symbol gives an ORDER entry, then a COMPOSITE_REGIONAL entry.
std::string market_depth_body(const std::vector<std::string>& add, const std::vector<std::string>& remove);
// {"symbolsToAdd":[...],"symbolsToRemove":[...]}
std::string time_and_sales_body(const std::vector<std::string>& add, const std::vector<std::string>& remove);

// The symbol-search answer {"root":{"suggests":[...]}}; a missing root or suggests means no hits.
// A body that is not JSON of that shape is an IoError "Failed to read JSON: ...".
Result<std::vector<SymbolSuggest>> read_suggest_answer(std::string_view body);
// The instrument-info answer: one Instrument; same failure as above.
Result<Instrument> read_instrument_answer(std::string_view body);

}  // namespace tallyvox::dxtrade
