/*
 * Renders the request headers and switches the account for a handle that several threads share;
 * the cookie lock and the account-id lock are taken in turn, never one inside the other.
 */
#include "core/dxtrade/handle.hpp"

#include "core/dxtrade/auth.hpp"
#include "core/dxtrade/protocol/headers.hpp"

namespace tallyvox::dxtrade {

HeaderList DxTradeHandle::auth_headers() const {
    std::string cookie_header;
    {
        std::lock_guard lock(cookies->mutex);
        cookie_header = cookies->jar.to_header_string();
    }
    return request_headers(base_url, csrf_token, tracking_id, cookie_header);
}

Result<void> DxTradeHandle::switch_account(const std::string& id) {
    // An unset id equals no string, so a first switch counts as not current.
    const bool already_current = account_id->copy() == id;
    {
        std::lock_guard lock(cookies->mutex);
        auto switched = auth::switch_account(*client, base_url, csrf_token, id, cookies->jar, already_current);
        if (!switched) return switched;
    }
    std::lock_guard lock(account_id->mutex);
    account_id->id = id;
    return {};
}

}  // namespace tallyvox::dxtrade
