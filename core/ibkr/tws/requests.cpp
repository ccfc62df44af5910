/*
 * Encodes each request as a message id followed by fields that carry no names, so their position
 * alone gives them meaning. An unset value still takes its place as an empty field, since leaving
 * one out would shift all that follow. Many layouts put a version number of their own after the
 * id, while others go straight to the request or order id. place_order and cancel_order also
 * choose fields by server version. The results still need frame_payload before sending, except
 * handshake_bytes, which frames its own range.
 */
#include "core/ibkr/tws/requests.hpp"

#include "core/ibkr/tws/messages.hpp"
#include "core/ibkr/tws/wire.hpp"

namespace tallyvox::ibkr::tws {

// The prefix stays outside the frame. For 100 and 200 the range is "v100..200", 9 bytes, so the
// result is 4 prefix bytes, the length 00 00 00 09 and the text, 17 bytes in all.
std::string handshake_bytes(int min_version, int max_version) {
    std::string range = min_version == max_version
                            ? "v" + std::to_string(max_version)
                            : "v" + std::to_string(min_version) + ".." + std::to_string(max_version);
    // The explicit length keeps the NUL, which the constructor from a plain C string would drop.
    std::string out("API\0", 4);
    out += frame_payload(range);
    return out;
}

// 2 is the version of this layout, and the empty field at the end holds the place of the optional
// capabilities.
std::string start_api(int client_id) {
    return MessageBuilder().add(out::START_API).add(2).add(client_id).empty().payload();
}

// The 1 in these five is the layout version. They carry no request id, and neither do the records
// their answers decode to, so an answer cannot be matched to one particular call.
std::string req_managed_accounts() { return MessageBuilder().add(out::REQ_MANAGED_ACCTS).add(1).payload(); }
std::string req_current_time() { return MessageBuilder().add(out::REQ_CURRENT_TIME).add(1).payload(); }
std::string req_positions() { return MessageBuilder().add(out::REQ_POSITIONS).add(1).payload(); }
std::string cancel_positions() { return MessageBuilder().add(out::CANCEL_POSITIONS).add(1).payload(); }
std::string req_all_open_orders() { return MessageBuilder().add(out::REQ_ALL_OPEN_ORDERS).add(1).payload(); }

std::string req_account_summary(int req_id, const std::string& group, const std::string& tags) {
    return MessageBuilder().add(out::REQ_ACCOUNT_SUMMARY).add(1).add(req_id).add(group).add(tags).payload();
}

// The subscription is named by req_id alone, so this must be the id given to req_account_summary.
// The same holds for cancel_pnl and req_pnl.
std::string cancel_account_summary(int req_id) {
    return MessageBuilder().add(out::CANCEL_ACCOUNT_SUMMARY).add(1).add(req_id).payload();
}

// No version number here: an extra field after the message id would be read as the request id.
std::string req_pnl(int req_id, const std::string& account, const std::string& model_code) {
    return MessageBuilder().add(out::REQ_PNL).add(req_id).add(account).add(model_code).payload();
}

std::string cancel_pnl(int req_id) { return MessageBuilder().add(out::CANCEL_PNL).add(req_id).payload(); }

std::string req_matching_symbols(int req_id, const std::string& pattern) {
    return MessageBuilder().add(out::REQ_MATCHING_SYMBOLS).add(req_id).add(pattern).payload();
}

// With conId 0 and no expiry, strike or local symbol, the contract is found by symbol, type,
// exchange and currency, so several contracts may match. ContractDataEnd with the same req_id
// closes the answer.
std::string req_contract_details(int req_id, const StockContract& c) {
    MessageBuilder b;
    b.add(out::REQ_CONTRACT_DATA).add(8).add(req_id);
    b.add(0).add(c.symbol).add("STK").empty().empty().empty().empty();  // conId..multiplier
    b.add(c.exchange).empty().add(c.currency).empty().empty();             // exchange..tradingClass
    b.add(false).empty().empty();                                          // includeExpired, secIdType, secId
    b.empty();                                                             // issuerId
    return b.payload();
}

// The field order is the protocol: a field added, dropped or moved here changes the meaning of
// every later one, and a price could be read as something else. Only the tail depends on `v`; the
// rest is the same for all versions this client speaks.
std::string place_order(const OrderTicket& t, int v) {
    MessageBuilder b;
    b.add(out::PLACE_ORDER).add(t.order_id);
    // contract
    b.add(0).add(t.contract.symbol).add("STK").empty().empty().empty().empty();
    // After the currency come the local symbol, trading class, secIdType and secId, all empty.
    b.add(t.contract.exchange).empty().add(t.contract.currency).empty().empty().empty().empty();
    // main order fields
    b.add(t.action).add(format_decimal(t.total_quantity)).add(t.order_type).add(t.lmt_price).empty();
    // The limit price before this is an empty field when lmt_price is not set, as for a market
    // order, and the stop price after it is empty in every order built here.
    b.add(t.tif).empty().add(t.account).empty().add(0).empty();  // tif, ocaGroup, account, openClose, origin, orderRef
    // With transmit true, TWS passes the order on at once instead of holding it for a manual
    // release.
    b.add(true).add(0).add(false).add(false).add(0).add(0);        // transmit, parentId, block, sweep, display, trigger
    b.add(t.outside_rth).add(false).empty().add(0);                // outsideRth, hidden, sharesAllocation, discretionaryAmt
    b.empty().add(t.good_till_date);                               // goodAfterTime, goodTillDate
    b.empty().empty().empty().empty();                             // faGroup, faMethod, faPercentage, modelCode
    b.add(0).empty().add(-1).add(0).empty().empty();  // shortSaleSlot, designatedLocation, exemptCode, ocaType, rule80A, settlingFirm
    b.add(false).empty().empty();                     // allOrNone, minQty, percentOffset
    b.add(false).add(false).empty();                  // eTradeOnly, firmQuoteOnly, nbboPriceCap
    b.add(0);                                         // auctionStrategy
    b.empty().empty().empty().empty().empty();        // startingPrice..stockRangeUpper
    b.add(false).empty().empty();                     // overridePercentageConstraints, volatility, volatilityType
    // An order type here would call for further delta-neutral fields right after it. The same goes
    // for scalePriceIncrement, hedgeType and algoStrategy below: setting one without its block
    // shifts the rest of the message.
    b.empty().empty();                                // deltaNeutralOrderType (empty: no block), deltaNeutralAuxPrice
    b.add(false).empty();                             // continuousUpdate, referencePriceType
    b.empty().empty();                                // trailStopPrice, trailingPercent
    b.empty().empty().empty();                        // scale sizes, scalePriceIncrement (empty: no block)
    b.empty().empty().empty();                        // scaleTable, activeStartTime, activeStopTime
    b.empty();                                        // hedgeType (empty: no param)
    b.add(false).empty().empty().add(false);          // optOutSmartRouting, clearingAccount, clearingIntent, notHeld
    b.add(false);                                     // deltaNeutralContractPresent
    b.empty().empty();                                // algoStrategy (empty: no params), algoId
    // whatIf false makes this a real order; true would ask only for its margin and commission
    // effects.
    b.add(false).empty();                             // whatIf, orderMiscOptions
    b.add(false).add(false).add(false);               // solicited, randomizeSize, randomizePrice
    // With a count of 0 neither the conditions nor the flags that go with them are sent.
    b.add(0);                                         // conditionsCount
    b.empty();                                        // adjustedOrderType
    // These five prices, and cashQty below, are sent as the unset marker rather than as empty
    // fields.
    for (int i = 0; i < 5; ++i) b.add(kUnsetDoubleText);  // triggerPrice..adjustedTrailingAmount
    b.add(0);                                         // adjustableTrailingUnit
    b.empty().empty().empty();                        // extOperator, softDollarTier name, value
    b.add(kUnsetDoubleText);                          // cashQty
    b.empty().empty().empty().empty();                // mifid2 fields
    b.add(false).add(false).add(false);               // dontUseAutoPriceForHedge, isOmsContainer, discretionaryUpToLimitPrice
    b.empty();                                        // usePriceMgmtAlgo
    b.add(kUnsetInt).add(kUnsetInt);                  // duration, postToAts
    b.add(false).empty().empty();                     // autoCancelParent, advancedErrorOverride, manualOrderTime
    b.empty().add(false);                             // customerAccount, professionalCustomer
    // The version checks are independent and append in wire order. At 189 the tail is both
    // placeholders and includeOvernight; at 191 includeOvernight alone; at 200 includeOvernight,
    // manualOrderIndicator and imbalanceOnly.
    if (v >= 187 && v < 190) b.empty().add(kUnsetInt);  // RFQ placeholders
    if (v >= 189) b.add(false);                       // includeOvernight
    if (v >= 192) b.add(kUnsetInt);                   // manualOrderIndicator
    if (v >= 199) b.add(false);                       // imbalanceOnly
    return b.payload();
}

// There are three layouts, and the newest has no version number before the order id. Order 42 goes
// out at 191 as 4, 1, 42 and an empty field; at 195 as 4, 42, two empty fields and kUnsetInt.
// Versions 190 and 191 fall to the last branch, since the placeholders of 187 to 189 are gone and
// the new layout starts at 192.
std::string cancel_order(int64_t order_id, int v) {
    MessageBuilder b;
    b.add(out::CANCEL_ORDER);
    if (v >= 192) {
        b.add(order_id).empty().empty().add(kUnsetInt);
    } else if (v >= 187 && v < 190) {
        b.add(1).add(order_id).empty().empty().empty().add(kUnsetInt);
    } else {
        b.add(1).add(order_id).empty();
    }
    return b.payload();
}

namespace {

// conId 0, symbol, STK, then an empty expiry, strike, right and multiplier, and the exchange.
MessageBuilder& add_stock_up_to_exchange(MessageBuilder& b, const StockContract& c) {
    // Returns `b` itself, so the caller goes on with the primary exchange, currency, local symbol
    // and trading class.
    return b.add(0).add(c.symbol).add("STK").empty().empty().empty().empty().add(c.exchange);
}

}  // namespace

// With snapshot false the ticks keep coming until cancel_mkt_data is sent with the same req_id.
std::string req_mkt_data(int req_id, const StockContract& contract) {
    MessageBuilder b;
    b.add(out::REQ_MKT_DATA).add(11).add(req_id);
    add_stock_up_to_exchange(b, contract).empty().add(contract.currency).empty().empty();
    b.add(false);                                // no delta-neutral contract
    b.empty().add(false).add(false).empty();     // generic ticks, snapshot, regulatory snapshot, options
    return b.payload();
}

std::string cancel_mkt_data(int req_id) { return MessageBuilder().add(out::CANCEL_MKT_DATA).add(2).add(req_id).payload(); }

std::string req_market_data_type(int market_data_type) {
    return MessageBuilder().add(out::REQ_MARKET_DATA_TYPE).add(1).add(market_data_type).payload();
}

std::string req_mkt_depth(int req_id, const StockContract& contract, int rows, bool smart) {
    MessageBuilder b;
    b.add(out::REQ_MKT_DEPTH).add(5).add(req_id);
    add_stock_up_to_exchange(b, contract).empty().add(contract.currency).empty().empty();
    b.add(rows).add(smart).empty();
    return b.payload();
}

// Takes the same req_id and `smart` as the req_mkt_depth call it ends, because the flag is part of
// the cancel message too.
std::string cancel_mkt_depth(int req_id, bool smart) {
    return MessageBuilder().add(out::CANCEL_MKT_DEPTH).add(1).add(req_id).add(smart).payload();
}

// This layout has no version number, unlike the quote and depth requests above.
std::string req_tick_by_tick_trades(int req_id, const StockContract& contract) {
    MessageBuilder b;
    b.add(out::REQ_TICK_BY_TICK_DATA).add(req_id);
    add_stock_up_to_exchange(b, contract).empty().add(contract.currency).empty().empty();
    b.add("AllLast").add(0).add(false);  // no historical ticks first; sizes matter
    return b.payload();
}

std::string cancel_tick_by_tick(int req_id) {
    return MessageBuilder().add(out::CANCEL_TICK_BY_TICK_DATA).add(req_id).payload();
}

// Refuses NUL, which would end a field early and shift the rest, as well as DEL and every byte of
// a non-ASCII UTF-8 character: "é" fails at its first byte, 0xC3. Empty text passes.
// MessageBuilder::add appends text as it comes, so this has to be asked before encoding.
bool is_sendable_text(const std::string& text) {
    for (unsigned char c : text) {
        if (c == '\t' || c == '\n' || c == '\r') continue;
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

}  // namespace tallyvox::ibkr::tws
