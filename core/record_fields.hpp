/*
 * Describes the records to generic JSON code at compile time. field() binds a key to a pointer to
 * member and a reading form and prebuilds the key's output text; the RecordFields specialisations
 * collect these entries in constexpr tuples. for_each_field unpacks a tuple and hands the visitor
 * one entry after another, each with its own static type, so one visitor can serve records of
 * different shapes. A record without a specialisation fails to compile when it is walked.
 */
#pragma once
// One table per record: each member's JSON key, the member itself, and how it is read. The JSON
// writer and the connectors' record readers walk these tables, so a member is named once here.
// The order of a table is the order in which the members are written.
#include <cstddef>
#include <tuple>
#include <utility>

#include "core/types.hpp"

namespace tallyvox {

// The form is a value inside an entry and not part of its type: two fields with the same record,
// member type and key length share one Field type whatever their forms.
enum class FieldForm {
    Plain,           // the member's own JSON kind; another kind fails the whole record
    StringOrNumber,  // identifiers: a string as it is, a number as its decimal text, anything else as JSON text
    NanAsNone,       // quantities and prices: only a number gives a value, anything else leaves it absent
    NotWritten,      // read like Plain, never written
};

// N is the size of the key literal with its terminating zero, so "id" has N = 3. Its written text
// ,"id": takes 6 characters (N + 3), and the array has one more for its own zero.
template <class Record, class Member, size_t N>
struct Field {
    using Value = Member;
    // Points at the literal given to field(); nothing is copied, so the key must live as long as
    // the table.
    const char* key;
    Member Record::*member;
    FieldForm form;
    // The key as it is written after an earlier member: ,"key":
    char written[N + 4];
    // Length without the terminating zero. The first member of an object needs no comma, so its
    // text starts at written + 1 and is one character shorter.
    static constexpr size_t written_size = N + 3;
};

// N, Record and Member are all deduced from the arguments, so a table entry names just the key and
// the member. Leaving out the form makes a wrong JSON kind fail the record.
template <class Record, class Member, size_t N>
constexpr Field<Record, Member, N> field(const char (&key)[N], Member Record::*member,
                                         FieldForm form = FieldForm::Plain) {
    Field<Record, Member, N> f{key, member, form, {}};
    f.written[0] = ',';
    f.written[1] = '"';
    // Stops before the key's terminating zero. The characters are copied without JSON escaping, so
    // a key must not hold a quote, a backslash or a control character.
    for (size_t i = 0; i + 1 < N; ++i) f.written[2 + i] = key[i];
    f.written[N + 1] = '"';
    f.written[N + 2] = ':';
    f.written[N + 3] = '\0';
    return f;
}

// Specialised for each record below: `static constexpr auto fields`, a tuple of `field`s.
template <class Record>
struct RecordFields;

// Calls `visit(field)` for each field of the record's table, in order.
template <class Record, class Visit>
constexpr void for_each_field(Visit&& visit) {
    // The comma fold runs the visits from left to right, which keeps the output in table order.
    // What the visitor returns is dropped, so it can't end the walk early; a reader that fails has
    // to remember that itself.
    std::apply([&](const auto&... f) { (visit(f), ...); }, RecordFields<Record>::fields);
}

template <>
struct RecordFields<Account> {
    static constexpr auto fields = std::make_tuple(
        field("id", &Account::id), field("accountCode", &Account::accountCode),
        field("paperMoney", &Account::paperMoney), field("cashType", &Account::cashType),
        field("tradeAssetTypes", &Account::tradeAssetTypes), field("currency", &Account::currency));
};

// These amounts are Plain, unlike those of OrderLeg: one that arrives as another JSON kind fails
// the whole record instead of being left absent.
template <>
struct RecordFields<AccountMetrics> {
    using M = AccountMetrics;
    static constexpr auto fields = std::make_tuple(
        field("availableFunds", &M::availableFunds), field("openPl", &M::openPl), field("equity", &M::equity),
        field("initialMargin", &M::initialMargin), field("maintenanceMargin", &M::maintenanceMargin),
        field("netLiquidation", &M::netLiquidation), field("cashWithoutLoan", &M::cashWithoutLoan),
        field("stockBuyingPower", &M::stockBuyingPower), field("settledFunds", &M::settledFunds),
        field("dayClosedPl", &M::dayClosedPl), field("dayNetPl", &M::dayNetPl), field("dayOpenPl", &M::dayOpenPl));
};

template <>
struct RecordFields<OrderLeg> {
    using L = OrderLeg;
    // A leg whose price arrives as the text "NaN" is still read, with the price absent.
    static constexpr FieldForm kNan = FieldForm::NanAsNone;
    static constexpr auto fields = std::make_tuple(
        field("instrument", &L::instrument), field("positionEffect", &L::positionEffect),
        field("price", &L::price, kNan), field("legRatio", &L::legRatio, kNan), field("quantity", &L::quantity, kNan),
        field("filledQuantity", &L::filledQuantity, kNan), field("remainingQuantity", &L::remainingQuantity, kNan),
        field("averagePrice", &L::averagePrice, kNan));
};

template <>
struct RecordFields<Order> {
    using O = Order;
    // An orderId sent as the number 12345 is kept as the text "12345", so it compares equal to the
    // same id sent as a string.
    static constexpr FieldForm kId = FieldForm::StringOrNumber;
    static constexpr FieldForm kNan = FieldForm::NanAsNone;
    // Despite the name, this sets no limit on changing the member: it is filled from incoming JSON
    // and left out of what is written.
    static constexpr FieldForm kReadOnly = FieldForm::NotWritten;
    static constexpr auto fields = std::make_tuple(
        field("account", &O::account), field("orderId", &O::orderId, kId), field("orderCode", &O::orderCode),
        field("version", &O::version), field("clientOrderId", &O::clientOrderId), field("actionCode", &O::actionCode),
        field("legCount", &O::legCount), field("type", &O::type), field("instrument", &O::instrument),
        field("status", &O::status), field("finalStatus", &O::finalStatus), field("side", &O::side),
        field("tif", &O::tif), field("legs", &O::legs), field("issueTime", &O::issueTime),
        field("transactionTime", &O::transactionTime), field("orderChainId", &O::orderChainId, kId),
        field("quantity", &O::quantity, kNan), field("limitPrice", &O::limitPrice, kNan),
        field("averagePrice", &O::averagePrice, kNan), field("filledQuantity", &O::filledQuantity, kNan),
        field("remainingQuantity", &O::remainingQuantity, kNan), field("rejectReason", &O::rejectReason),
        field("timeInForce", &O::timeInForce), field("instruments", &O::instruments, kReadOnly),
        field("createdTime", &O::createdTime, kReadOnly), field("modifiedTime", &O::modifiedTime, kReadOnly),
        field("lastFillTime", &O::lastFillTime, kReadOnly));
};

// The instrument id takes the same form here as in the Instrument table. Both sides end up as
// text, so an id sent as a number in one and as a string in the other still matches when positions
// look up their symbol.
template <>
struct RecordFields<PositionKey> {
    static constexpr auto fields = std::make_tuple(
        field("instrumentId", &PositionKey::instrumentId, FieldForm::StringOrNumber),
        field("positionCode", &PositionKey::positionCode));
};

template <>
struct RecordFields<Position> {
    using P = Position;
    static constexpr auto fields = std::make_tuple(
        field("uid", &P::uid), field("accountId", &P::accountId), field("positionKey", &P::positionKey),
        field("quantity", &P::quantity), field("cost", &P::cost), field("costBasis", &P::costBasis),
        field("openCost", &P::openCost), field("marginRate", &P::marginRate), field("time", &P::time),
        field("modifiedTime", &P::modifiedTime), field("userLogin", &P::userLogin),
        field("takeProfit", &P::takeProfit), field("stopLoss", &P::stopLoss), field("symbol", &P::symbol));
};

template <>
struct RecordFields<Instrument> {
    using I = Instrument;
    static constexpr auto fields = std::make_tuple(
        field("id", &I::id, FieldForm::StringOrNumber), field("symbol", &I::symbol),
        field("description", &I::description), field("type", &I::type), field("subtype", &I::subtype),
        field("currency", &I::currency), field("currencyPrecision", &I::currencyPrecision),
        field("precision", &I::precision), field("pipsSize", &I::pipsSize),
        field("quantityIncrement", &I::quantityIncrement), field("quantityPrecision", &I::quantityPrecision),
        field("priceIncrement", &I::priceIncrement), field("lotSize", &I::lotSize),
        field("multiplier", &I::multiplier), field("open", &I::open), field("tradingHours", &I::tradingHours),
        field("additionalFields", &I::additionalFields));
};

// The size and arrival keys are spelled differently from their members, so renaming a member
// leaves the JSON unchanged. The clears_bid and clears_ask flags have no entry: they steer the
// merge of a price update and don't travel through this table.
template <>
struct RecordFields<PriceQuote> {
    using Q = PriceQuote;
    static constexpr auto fields =
        std::make_tuple(field("symbol", &Q::symbol), field("bid", &Q::bid), field("ask", &Q::ask),
                        field("last", &Q::last), field("timestamp", &Q::timestamp), field("volume", &Q::volume),
                        field("bidSize", &Q::bid_size), field("askSize", &Q::ask_size),
                        field("lastSize", &Q::last_size), field("delayed", &Q::delayed),
                        field("receivedMs", &Q::received_ms));
};

template <>
struct RecordFields<ShortLocateQuote> {
    using Q = ShortLocateQuote;
    static constexpr auto fields =
        std::make_tuple(field("availableQuantity", &Q::availableQuantity), field("ratePerShare", &Q::ratePerShare),
                        field("totalCost", &Q::totalCost), field("expiresAt", &Q::expiresAt));
};

template <>
struct RecordFields<ShortLocateRequest> {
    using R = ShortLocateRequest;
    static constexpr auto fields = std::make_tuple(
        field("id", &R::id), field("symbol", &R::symbol), field("requestedQuantity", &R::requestedQuantity),
        field("destination", &R::destination), field("status", &R::status), field("quote", &R::quote),
        field("createdAt", &R::createdAt));
};

}  // namespace tallyvox
