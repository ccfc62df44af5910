/*
 * Turns the payload of one TWS message into a typed record, or into a DecodeError that names the
 * message id and what failed. decode_message splits the payload into fields, takes the message id
 * off the front and gives the rest to decode_known, which picks the decoder for that id. The
 * decoders share one FieldReader and take fields strictly by position, so one field too many or
 * too few shifts everything after it. A failure is recorded in the reader rather than returned: a
 * decoder may hand back a half-filled record, and decode_message discards it after checking the
 * reader once at the end. The server version decides which optional fields are expected.
 */
#include "core/ibkr/tws/decoder.hpp"

#include <cmath>
#include <limits>

#include "core/ibkr/tws/wire.hpp"

namespace tallyvox::ibkr::tws {

namespace {

// Bounds for counts read from the wire, so a corrupt count cannot make a decoder loop for long.
constexpr int64_t kMaxListCount = 10000;

// Reads the length of a repeated block and answers whether the caller may go on to read that
// block. On false the reader has failed, so the whole message is rejected even though callers
// simply step over the block and carry on. Zero is a valid count and answers true.
bool read_count(FieldReader& r, const char* what, int64_t& count) {
    count = r.int64(what);
    if (!r.ok()) return false;
    // Every element takes at least one field, so a count above the fields left cannot be real: 3
    // with two fields remaining is refused. The negative test comes first because a negative count
    // cast to size_t would become huge. The upper bound also keeps callers' products small, at
    // most 10000 * 8 fields.
    if (count < 0 || count > kMaxListCount || static_cast<size_t>(count) > r.remaining()) {
        r.fail(std::string("field ") + what + " has an impossible count " + std::to_string(count));
        return false;
    }
    return true;
}

OrderStatus decode_order_status(FieldReader& r) {
    OrderStatus s;
    s.order_id = r.int64("orderId");
    s.status = r.str("status");
    s.filled = r.decimal("filled");
    s.remaining = r.decimal("remaining");
    s.avg_fill_price = r.dbl("avgFillPrice");
    s.perm_id = r.int64("permId");
    s.parent_id = r.int64("parentId");
    s.last_fill_price = r.dbl("lastFillPrice");
    s.client_id = r.int32("clientId");
    s.why_held = r.str("whyHeld");
    // Read to keep the field order; the value is not kept.
    r.dbl("mktCapPrice");
    return s;
}

// The layout changes at server version 194: before it a version field leads the message, from it
// on that field is gone and an error time closes the message instead. Reading the wrong layout
// would put the version into the id.
ErrorNotice decode_error(FieldReader& r, int version) {
    ErrorNotice e;
    if (version < 194) r.raw("version");
    e.id = r.int64("id");
    e.code = r.int32("code");
    e.message = r.text("message");
    e.advanced_order_reject_json = r.text("advancedOrderRejectJson");
    if (version >= 194) {
        auto t = r.raw("errorTime");
        // Parsed outside the reader, so a time that is not a number does not cost the notice
        // itself.
        if (!t.empty()) e.time_ms = parse_int(t);
    }
    return e;
}

// Steps over one order condition, whose length depends on its type. A price condition (type 1)
// takes seven fields: type, conjunction and five more.
void skip_condition(FieldReader& r) {
    int type = r.int32("conditionType");
    r.raw("conditionConjunction");
    switch (type) {
        case 1: r.skip(5, "priceCondition"); break;
        case 3:
        case 4: r.skip(2, "timeOrMarginCondition"); break;
        case 5: r.skip(3, "executionCondition"); break;
        case 6:
        case 7: r.skip(4, "volumeOrPercentCondition"); break;
        // The length of an unknown type is unknown too, so the fields after it could not be
        // located; the message has to fail here.
        default: r.fail("unknown order condition type " + std::to_string(type)); break;
    }
}

// The eleven contract fields that open orders, executions and positions share, in wire order.
void read_contract(FieldReader& r, Contract& c) {
    c.con_id = r.int64("conId");
    c.symbol = r.str("symbol");
    c.sec_type = r.str("secType");
    c.last_trade_date = r.str("lastTradeDateOrContractMonth");
    c.strike = r.dbl("strike");
    c.right = r.str("right");
    c.multiplier = r.str("multiplier");
    c.exchange = r.str("exchange");
    c.currency = r.str("currency");
    c.local_symbol = r.str("localSymbol");
    c.trading_class = r.str("tradingClass");
}

// Keeps the fields the program uses and steps over the rest, so each skip count is part of the
// layout and must match the wire exactly. Several blocks are present only when an earlier field
// says so, which is why some fields that are not kept are still read and tested. The version here
// is the server's; the message carries none of its own.
OpenOrder decode_open_order(FieldReader& r, int version) {
    OpenOrder o;
    auto& c = o.contract;
    auto& ord = o.order;
    ord.order_id = r.int64("orderId");
    read_contract(r, c);
    ord.action = r.str("action");
    ord.total_quantity = r.decimal("totalQuantity");
    ord.order_type = r.str("orderType");
    ord.lmt_price = r.dbl("lmtPrice");
    ord.aux_price = r.dbl("auxPrice");
    ord.tif = r.str("tif");
    r.raw("ocaGroup");
    ord.account = r.str("account");
    r.raw("openClose");
    r.raw("origin");
    r.raw("orderRef");
    ord.client_id = r.int32("clientId");
    ord.perm_id = r.int64("permId");
    r.skip(1, "outsideRth");
    r.skip(1, "hidden");
    r.skip(1, "discretionaryAmt");
    r.skip(1, "goodAfterTime");
    r.skip(1, "sharesAllocation");
    r.skip(3, "faGroup/faMethod/faPercentage");
    r.skip(1, "modelCode");
    r.skip(1, "goodTillDate");
    r.skip(1, "rule80A");
    r.skip(1, "percentOffset");
    r.skip(1, "settlingFirm");
    r.skip(1, "shortSaleSlot");
    r.skip(1, "designatedLocation");
    r.skip(1, "exemptCode");
    r.skip(1, "auctionStrategy");
    r.skip(5, "startingPrice..stockRangeUpper");
    r.skip(1, "displaySize");
    r.skip(3, "blockOrder/sweepToFill/allOrNone");
    r.skip(1, "minQty");
    r.skip(1, "ocaType");
    r.skip(3, "deprecated flags");
    ord.parent_id = r.int64("parentId");
    r.skip(1, "triggerMethod");
    r.skip(2, "volatility/volatilityType");
    auto dn_type = r.raw("deltaNeutralOrderType");
    r.raw("deltaNeutralAuxPrice");
    // The eight further fields are sent only when the order type before them is not empty.
    if (!dn_type.empty()) r.skip(8, "deltaNeutral block");
    r.skip(2, "continuousUpdate/referencePriceType");
    r.skip(2, "trailStopPrice/trailingPercent");
    r.skip(2, "basisPoints/basisPointsType");
    r.raw("comboLegsDescrip");
    int64_t n = 0;
    // The count is in elements, the skip in fields: two combo legs are 16 fields. The variable n
    // is reused by each block below and holds a meaningful value only right after read_count
    // answered true.
    if (read_count(r, "comboLegsCount", n)) r.skip(static_cast<size_t>(n) * 8, "comboLeg");
    if (read_count(r, "orderComboLegsCount", n)) r.skip(static_cast<size_t>(n), "orderComboLeg");
    if (read_count(r, "smartComboRoutingParamsCount", n)) r.skip(static_cast<size_t>(n) * 2, "routingParam");
    r.skip(2, "scaleInitLevelSize/scaleSubsLevelSize");
    auto scale_increment = r.dbl("scalePriceIncrement");
    // An unset or zero increment means the seven scale fields are not in the message.
    if (scale_increment && *scale_increment > 0) r.skip(7, "scale block");
    auto hedge_type = r.raw("hedgeType");
    if (!hedge_type.empty()) r.raw("hedgeParam");
    r.skip(1, "optOutSmartRouting");
    r.skip(2, "clearingAccount/clearingIntent");
    r.skip(1, "notHeld");
    if (r.boolean("deltaNeutralContractPresent")) r.skip(3, "deltaNeutralContract");
    auto algo = r.raw("algoStrategy");
    // Without an algo strategy even the parameter count is missing, so the name must be tested
    // before the count is read.
    if (!algo.empty() && read_count(r, "algoParamsCount", n)) r.skip(static_cast<size_t>(n) * 2, "algoParam");
    r.skip(2, "solicited/whatIf");
    o.state.status = r.str("status");
    r.skip(9, "margin texts");
    o.state.commission = r.dbl("commission");
    r.skip(2, "minCommission/maxCommission");
    o.state.commission_currency = r.str("commissionCurrency");
    // From 195 on these fields sit between the commission currency and the warning text. Reading
    // them for an older server would take the warning text and what follows it for margins.
    if (version >= 195) {
        r.skip(11, "outside-RTH margins and suggestedSize");
        o.state.reject_reason = r.text("rejectReason");
        if (read_count(r, "orderAllocationsCount", n)) r.skip(static_cast<size_t>(n) * 7, "allocation");
    }
    o.state.warning_text = r.text("warningText");
    r.skip(2, "randomizeSize/randomizePrice");
    // Both spellings of the order type announce the same five extra fields.
    if (ord.order_type == "PEG BENCH" || ord.order_type == "PEGBENCH") r.skip(5, "pegged-to-benchmark block");
    if (read_count(r, "conditionsCount", n)) {
        for (int64_t i = 0; i < n && r.ok(); ++i) skip_condition(r);
        // The two flags follow the list only when it has entries. One price condition therefore
        // takes ten fields in all: the count, seven for the condition and two flags; an empty list
        // takes the count alone.
        if (n > 0) r.skip(2, "conditionsIgnoreRth/conditionsCancelOrder");
    }
    r.skip(8, "adjusted-order block");
    r.skip(3, "softDollarTier");
    r.skip(1, "cashQty");
    r.skip(4, "dontUseAutoPriceForHedge..usePriceMgmtAlgo");
    r.skip(3, "duration/postToAts/autoCancelParent");
    r.skip(5, "minTradeQty..midOffsetAtHalf");
    r.skip(3, "customerAccount/professionalCustomer/bondAccruedInterest");
    // These fields were added at the end one server version at a time, so the tests stay separate
    // and in ascending order. A server at 195 sends three of them, one from 189 and two from 193.
    if (version >= 189) r.skip(1, "includeOvernight");
    if (version >= 193) r.skip(2, "extOperator/manualOrderIndicator");
    if (version >= 198) r.skip(1, "submitter");
    if (version >= 199) r.skip(1, "imbalanceOnly");
    return o;
}

// Reads the contract field by field instead of through read_contract, because here the same fields
// come in another order with others in between, such as the market name before the trading class.
ContractDetails decode_contract_data(FieldReader& r) {
    ContractDetails d;
    auto& c = d.contract;
    d.req_id = r.int32("reqId");
    c.symbol = r.str("symbol");
    c.sec_type = r.str("secType");
    c.last_trade_date = r.str("lastTradeDateOrContractMonth");
    r.raw("lastTradeDate");
    c.strike = r.dbl("strike");
    c.right = r.str("right");
    c.exchange = r.str("exchange");
    c.currency = r.str("currency");
    c.local_symbol = r.str("localSymbol");
    d.market_name = r.str("marketName");
    c.trading_class = r.str("tradingClass");
    c.con_id = r.int64("conId");
    d.min_tick = r.dbl("minTick");
    c.multiplier = r.str("multiplier");
    d.order_types = r.str("orderTypes");
    d.valid_exchanges = r.str("validExchanges");
    r.skip(2, "priceMagnifier/underConId");
    d.long_name = r.text("longName");
    c.primary_exchange = r.str("primaryExchange");
    r.raw("contractMonth");
    d.industry = r.text("industry");
    r.skip(2, "category/subcategory");
    d.time_zone_id = r.str("timeZoneId");
    d.trading_hours = r.str("tradingHours");
    d.liquid_hours = r.str("liquidHours");
    r.skip(2, "evRule/evMultiplier");
    int64_t n = 0;
    if (read_count(r, "secIdListCount", n)) r.skip(static_cast<size_t>(n) * 2, "secId");
    r.skip(1, "aggGroup");
    r.skip(2, "underSymbol/underSecType");
    r.skip(1, "marketRuleIds");
    r.skip(1, "realExpirationDate");
    d.stock_type = r.str("stockType");
    r.skip(3, "size rules");
    // Depends on the security type read near the start of the message; other types go straight on
    // to the ineligibility reasons.
    if (c.sec_type == "FUND") r.skip(17, "fund fields");
    if (read_count(r, "ineligibilityReasonCount", n)) r.skip(static_cast<size_t>(n) * 2, "ineligibilityReason");
    return d;
}

Execution decode_execution(FieldReader& r, int version) {
    Execution e;
    auto& c = e.contract;
    e.req_id = r.int32("reqId");
    e.order_id = r.int64("orderId");
    read_contract(r, c);
    e.exec_id = r.str("execId");
    e.time = r.str("time");
    e.account = r.str("acctNumber");
    r.raw("executionExchange");
    e.side = r.str("side");
    e.shares = r.decimal("shares");
    e.price = r.dbl("price");
    e.perm_id = r.int64("permId");
    e.client_id = r.int32("clientId");
    r.raw("liquidation");
    e.cum_qty = r.decimal("cumQty");
    e.avg_price = r.dbl("avgPrice");
    r.skip(1, "orderRef");
    r.skip(2, "evRule/evMultiplier");
    r.skip(1, "modelCode");
    r.skip(1, "lastLiquidity");
    r.skip(1, "pendingPriceRevision");
    // Last field of the message, sent from server version 198 on.
    if (version >= 198) r.skip(1, "submitter");
    return e;
}

PositionData decode_position(FieldReader& r) {
    PositionData p;
    auto& c = p.contract;
    r.raw("version");
    p.account = r.str("account");
    read_contract(r, c);
    // A position that is not a number is kept (as NaN) rather than dropping the record.
    auto pos = r.raw("position");
    auto v = parse_double(pos);
    // NaN compares unequal to everything, itself included, so code that uses the position must
    // test for it with isnan and not with a comparison.
    p.position = v ? *v : std::numeric_limits<double>::quiet_NaN();
    p.avg_cost = r.dbl("avgCost");
    return p;
}

// Reads a list whose entries each hold a list of their own. Both loops also stop when the reader
// fails, so a broken message does not run on to the full count.
SymbolSamples decode_symbol_samples(FieldReader& r, int version) {
    SymbolSamples s;
    s.req_id = r.int32("reqId");
    int64_t count = 0;
    if (!read_count(r, "count", count)) return s;
    for (int64_t i = 0; i < count && r.ok(); ++i) {
        ContractDescription d;
        d.contract.con_id = r.int64("conId");
        d.contract.symbol = r.str("symbol");
        d.contract.sec_type = r.str("secType");
        d.contract.primary_exchange = r.str("primaryExchange");
        d.contract.currency = r.str("currency");
        int64_t n = 0;
        if (read_count(r, "derivativeSecTypesCount", n)) {
            for (int64_t k = 0; k < n && r.ok(); ++k) d.derivative_sec_types.push_back(r.str("derivativeSecType"));
        }
        // These two fields belong to each entry, not to the message, so the version test has to
        // stay inside the loop.
        if (version >= 176) {
            d.description = r.text("description");
            d.issuer_id = r.str("issuerId");
        }
        // An entry that failed part way is not added to the list.
        if (r.ok()) s.descriptions.push_back(std::move(d));
    }
    return s;
}

// Splits the comma-separated account list, trims spaces around each name and drops empty names, so
// an empty list gives no accounts.
ManagedAccounts decode_managed_accounts(FieldReader& r) {
    ManagedAccounts m;
    r.raw("version");
    auto list = r.raw("accounts");
    size_t start = 0;
    // The test is <= so that the piece after the last comma is looked at too. With "A1, B2," the
    // pieces are "A1", " B2" trimmed to "B2", and an empty one at start 7, the size, which is
    // dropped.
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        // The last piece ends at the end of the list; start then becomes size + 1, which ends the
        // loop.
        if (comma == std::string_view::npos) comma = list.size();
        auto item = list.substr(start, comma - start);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        if (!item.empty()) m.accounts.emplace_back(item);
        start = comma + 1;
    }
    return m;
}

// Serves both depth messages. The one with a market maker has two more fields, the name after the
// position and a smart-depth flag at the end, which is read and dropped.
DepthRow decode_depth_row(FieldReader& r, bool with_market_maker) {
    DepthRow d;
    r.raw("version");
    d.req_id = r.int32("reqId");
    d.position = r.int32("position");
    if (with_market_maker) d.market_maker = r.str("marketMaker");
    const int operation = r.int32("operation");
    const int side = r.int32("side");
    d.price = r.dbl("price");
    d.size = r.decimal("size");
    if (with_market_maker) r.boolean("isSmartDepth");
    // The range checks run only while the reader is still good, so a field that could not be read
    // is not also reported as out of range.
    if (r.ok() && (operation < 0 || operation > 2)) r.fail("field operation is not 0, 1 or 2");
    if (r.ok() && (side < 0 || side > 1)) r.fail("field side is not 0 or 1");
    if (r.ok() && d.position < 0) r.fail("field position is negative");
    // The wire numbers are cast directly, so the enumerators must keep the wire's values, 0 to 2
    // for the operation and 0 to 1 for the side. A row that failed a check above still comes
    // through here and is discarded by decode_message.
    d.operation = static_cast<DepthRow::Operation>(operation);
    d.side = static_cast<DepthRow::Side>(side);
    return d;
}

TickByTick decode_tick_by_tick(FieldReader& r) {
    TickByTick t;
    t.req_id = r.int32("reqId");
    t.tick_type = r.int32("tickType");
    // Every type carries its time, "none" (0) too, as the official clients read it.
    t.time_s = r.int64("time");
    // The type decides which fields follow the time. Types 1 and 2 share the trade layout and are
    // the ones marked as trades; bid/ask and midpoint ticks are stepped over, leaving just the id,
    // type and time filled in.
    switch (t.tick_type) {
        case 0: break;
        case 1:
        case 2:
            t.is_trade = true;
            t.price = r.dbl("price");
            t.size = r.decimal("size");
            t.mask = r.int32("mask");
            t.exchange = r.str("exchange");
            t.special_conditions = r.text("specialConditions");
            break;
        case 3: r.skip(5, "bidAsk"); break;
        case 4: r.skip(1, "midPoint"); break;
        default: r.fail("unknown tick-by-tick type " + std::to_string(t.tick_type)); break;
    }
    return t;
}

// The version parameter is the server's and selects layouts. The "version" fields read in many
// cases are the message's own; they are stepped over and decide nothing, but a message that has
// one would be read one field off without that step.
Incoming decode_known(int id, FieldReader& r, int version) {
    switch (id) {
        case in::ORDER_STATUS: return decode_order_status(r);
        case in::ERR_MSG: return decode_error(r, version);
        case in::OPEN_ORDER: return decode_open_order(r, version);
        case in::NEXT_VALID_ID: {
            r.raw("version");
            return NextValidId{r.int64("orderId")};
        }
        case in::CONTRACT_DATA: return decode_contract_data(r);
        case in::EXECUTION_DATA: return decode_execution(r, version);
        case in::MANAGED_ACCTS: return decode_managed_accounts(r);
        case in::CURRENT_TIME: {
            r.raw("version");
            return CurrentTime{r.int64("time")};
        }
        case in::CONTRACT_DATA_END: {
            r.raw("version");
            return ContractDataEnd{r.int32("reqId")};
        }
        case in::OPEN_ORDER_END: {
            // The end marker may come with or without its version field, so it is read only if
            // something is left. The end of the positions list is treated the same way.
            if (r.remaining() > 0) r.raw("version");
            return OpenOrderEnd{};
        }
        case in::EXECUTION_DATA_END: {
            r.raw("version");
            return ExecutionDataEnd{r.int32("reqId")};
        }
        case in::COMMISSION_REPORT: {
            CommissionReport c;
            r.raw("version");
            c.exec_id = r.str("execId");
            c.commission = r.dbl("commission");
            c.currency = r.str("currency");
            c.realized_pnl = r.dbl("realizedPNL");
            r.skip(2, "yield/yieldRedemptionDate");
            return c;
        }
        case in::POSITION_DATA: return decode_position(r);
        case in::POSITION_END: {
            if (r.remaining() > 0) r.raw("version");
            return PositionEnd{};
        }
        case in::ACCOUNT_SUMMARY: {
            AccountSummaryRow row;
            r.raw("version");
            row.req_id = r.int32("reqId");
            row.account = r.str("account");
            row.tag = r.str("tag");
            row.value = r.str("value");
            row.currency = r.str("currency");
            return row;
        }
        case in::ACCOUNT_SUMMARY_END: {
            r.raw("version");
            return AccountSummaryEnd{r.int32("reqId")};
        }
        case in::SYMBOL_SAMPLES: return decode_symbol_samples(r, version);
        case in::PNL: {
            PnL p;
            p.req_id = r.int32("reqId");
            p.daily = r.dbl("dailyPnL");
            // The unrealized and realized figures came with later server versions, 129 and 135;
            // below those they keep their defaults.
            if (version >= 129) p.unrealized = r.dbl("unrealizedPnL");
            if (version >= 135) p.realized = r.dbl("realizedPnL");
            return p;
        }
        case in::TICK_PRICE: {
            TickPrice t;
            r.raw("version");
            t.req_id = r.int32("reqId");
            t.tick_type = r.int32("tickType");
            t.price = r.dbl("price");
            t.size = r.decimal("size");
            t.attr_mask = r.int32("attrMask");
            return t;
        }
        case in::TICK_SIZE: {
            TickSize t;
            r.raw("version");
            t.req_id = r.int32("reqId");
            t.tick_type = r.int32("tickType");
            t.size = r.decimal("size");
            return t;
        }
        case in::MARKET_DATA_TYPE: {
            MarketDataType t;
            r.raw("version");
            t.req_id = r.int32("reqId");
            t.type = r.int32("marketDataType");
            return t;
        }
        case in::MARKET_DEPTH: return decode_depth_row(r, false);
        case in::MARKET_DEPTH_L2: return decode_depth_row(r, true);
        case in::TICK_BY_TICK: return decode_tick_by_tick(r);
        // An id without a decoder is not an error: the caller gets the id, and the fields stay
        // unread.
        default: return Unhandled{id};
    }
}

}  // namespace

// Decodes one payload, without any frame length in front. Errors found before the message id is
// known carry id 0, later ones the real id.
Decoded decode_message(std::string_view payload, int server_version, size_t* leftover) {
    std::vector<std::string_view> fields;
    if (!split_fields(payload, fields)) return DecodeError{0, "last field is not terminated"};
    if (fields.empty()) return DecodeError{0, "empty message"};
    auto id = parse_int(fields.front());
    // The range is checked on the wide value, before it is narrowed to int, so a huge number
    // cannot wrap into a valid id.
    if (!id || *id <= 0 || *id > 100000) return DecodeError{0, "message id is not a number"};
    int msg_id = static_cast<int>(*id);
    // The id is taken off so that the decoders start at the first field of the body.
    fields.erase(fields.begin());
    FieldReader r(std::move(fields));
    Incoming msg = decode_known(msg_id, r, server_version);
    // The one place where a failure inside a decoder becomes an error, so it must come before msg
    // is used.
    if (!r.ok()) return DecodeError{msg_id, r.error()};
    // Counts the fields the decoder did not read; for an unhandled id that is the whole body. It
    // is written only on success and may be null, so after an error the caller's variable is
    // unchanged.
    if (leftover) *leftover = r.remaining();
    return msg;
}

}  // namespace tallyvox::ibkr::tws
