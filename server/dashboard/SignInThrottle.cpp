/*
 * Counts sign-in tries per name and per address in dashboard_sign_in_failures and works out the
 * wait from them. BeginSignIn reads both counts and, when neither asks for a wait, adds the new
 * try to both at once. EndSignIn takes that back after a good password and does nothing after a
 * bad one. It belongs only after a BeginSignIn that returned 0, since it lowers the address's
 * count by one.
 */
#include "SignInThrottle.h"

#include <algorithm>

namespace {

constexpr std::int64_t kForgetAfterMs = 15 * 60 * 1000;
constexpr std::int64_t kNameLongestMs = 60 * 1000;
constexpr std::int64_t kAddressLongestMs = 5 * 60 * 1000;

// With 5 free failures, 4 give 0, 5 give 1000 ms and 6 give 2000 ms. At 11 the doubling reaches
// 64000, which a name's limit cuts to 60000.
std::int64_t Doubling(std::int64_t failures, std::int64_t longest)
{
    if (failures < kFreeFailures) return 0;
    // At most 20 steps: 1000 << 20 is already far over both limits, and a larger shift could
    // overflow.
    const std::int64_t steps = std::min<std::int64_t>(failures - kFreeFailures, 20);
    return std::min(longest, std::int64_t{1000} << steps);
}

std::string NameKey(const ThrottleKeys& keys)
{
    // Names and addresses share the column counted; the prefix keeps a name that looks like an
    // address from sharing its count.
    return "name " + keys.name;
}

std::string AddressKey(const ThrottleKeys& keys)
{
    return "address " + keys.address;
}

}  // namespace

std::int64_t NameWaitMs(std::int64_t failures)
{
    return Doubling(failures, kNameLongestMs);
}

std::int64_t AddressWaitMs(std::int64_t failures)
{
    return Doubling(failures, kAddressLongestMs);
}

std::int64_t BeginSignIn(SqlConnection& db, const ThrottleKeys& keys, std::int64_t now)
{
    const std::string name = NameKey(keys);
    const std::string address = AddressKey(keys);
    const std::int64_t forgotten = now - kForgetAfterMs;
    std::int64_t wait = 0;
    // Reading and counting are one write transaction, so the count cannot change between the check
    // and the insert.
    InTransaction(db, SqlTransaction::Write, [&] {
        for (const SqlRow& row :
             db.Query("SELECT counted, failures, last_at FROM dashboard_sign_in_failures WHERE counted IN (?, ?)",
                      {name, address})) {
            const std::int64_t lastAt = AsInteger(row[2]);
            if (lastAt < forgotten) continue;
            const std::int64_t failures = AsInteger(row[1]);
            const std::int64_t pause = AsText(row[0]) == name ? NameWaitMs(failures) : AddressWaitMs(failures);
            // The longer wait wins. Six failures, the last at 10000, seen at 10500: 10000 + 2000 -
            // 10500 = 1500 ms. A pause already over is negative and leaves wait as it was.
            wait = std::max(wait, lastAt + pause - now);
        }
        // A refused try is not counted and last_at stays, so asking again does not lengthen the
        // wait.
        if (wait > 0) return;
        for (const std::string* key : {&name, &address}) {
            // A count older than the limit starts again at 1, in line with the loop above, which
            // skips such rows.
            db.Query("INSERT INTO dashboard_sign_in_failures (counted, failures, last_at) VALUES (?, 1, ?) "
                     "ON CONFLICT (counted) DO UPDATE SET failures = CASE WHEN dashboard_sign_in_failures.last_at < ? "
                     "THEN 1 ELSE dashboard_sign_in_failures.failures + 1 END, last_at = excluded.last_at",
                     {*key, now, forgotten});
        }
        // Old counts go now and then.
        db.Query("DELETE FROM dashboard_sign_in_failures WHERE last_at < ?", {forgotten});
    });
    return wait;
}

void EndSignIn(SqlConnection& db, const ThrottleKeys& keys, bool signedIn)
{
    if (!signedIn) return;
    const std::string name = NameKey(keys);
    const std::string address = AddressKey(keys);
    InTransaction(db, SqlTransaction::Write, [&] {
        db.Query("DELETE FROM dashboard_sign_in_failures WHERE counted = ?", {name});
        db.Query("UPDATE dashboard_sign_in_failures SET failures = failures - 1 WHERE counted = ?", {address});
    });
}
