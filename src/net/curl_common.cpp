// Shared libcurl plumbing of the two HTTPS transports.
#include "net/curl_common.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <string>

#include "core/text.h"
#include "net/network_error.h"
#include "net/transports.h"
#include "platform/clock.h"
#include "net/tls_trust.h"

namespace dorevodar::curl {

namespace {

// "OpenSSL/3.0.19" -> "OpenSSL". A multi-backend libcurl puts the backends it did not pick in
// parentheses; the first name without them is the one in use.
std::string activeTlsLibrary() {
    // A missing version block or a libcurl built without TLS gives an empty name, which
    // componentName turns into plain "libcurl" and usesOpenSsl into false.
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info == nullptr || info->ssl_version == nullptr)
        return {};
    const std::string_view all(info->ssl_version);
    std::size_t pos = 0;
    // Walks the space-separated tokens and returns the first one not starting with "(", cut at its
    // first slash. For example, "(Schannel) OpenSSL/3.0.19" skips "(Schannel)" and yields
    // "OpenSSL". A token without a slash is returned whole.
    while (pos < all.size()) {
        const std::size_t end = all.find(' ', pos);
        const std::string_view token =
            all.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        if (!token.empty() && token.front() != '(') {
            return std::string(token.substr(0, token.find('/')));
        }
        // The last token has no space after it, so end is npos; stopping here keeps pos from
        // wrapping around to 0.
        if (end == std::string_view::npos)
            break;
        pos = end + 1;
    }
    return {};
}

}  // namespace

bool usesOpenSsl() {
    // Worked out on the first call and kept for the process. The comparison is exact, so only a
    // token reading exactly "OpenSSL" before its slash counts.
    static const bool openSsl = activeTlsLibrary() == "OpenSSL";
    return openSsl;
}

bool ensureGlobalInit() {
    // A function-local static is initialised exactly once even when threads race for it.
    static const bool initialised = [] {
        // A failed initialisation is stored as false and never retried, so every later call
        // reports the same failure; libcurlRequest then throws before creating any handle.
        if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK)
            return false;
        // Cleanup is registered only after a successful init, so curl_global_cleanup runs at exit
        // once and never without its matching init.
        std::atexit([] { curl_global_cleanup(); });
        return true;
    }();
    return initialised;
}

namespace {

// One slot per thread. A scope opened on one thread is never seen by transfers on another, and the
// slot is null whenever no owning ConnectionReuse is alive on this thread.
thread_local CURLM* threadMulti = nullptr;

}  // namespace

CURLM* reusableMulti() {
    return threadMulti;
}

}  // namespace dorevodar::curl

namespace dorevodar {

ConnectionReuse::ConnectionReuse() {
    // A nested scope on a thread that already has a handle, or a failed global init, leaves owner_
    // false. Only the outermost scope creates the handle and later destroys it.
    if (curl::threadMulti != nullptr || !curl::ensureGlobalInit())
        return;
    // Without a multi handle every transfer simply makes its own connection.
    curl::threadMulti = curl_multi_init();
    // If curl_multi_init returns null, owner_ stays false and the slot stays null, so transfers
    // fall back to a multi handle of their own.
    owner_ = curl::threadMulti != nullptr;
}

ConnectionReuse::~ConnectionReuse() {
    // A non-owning scope leaves the handle alone, so the outer scope's connection cache survives
    // the inner scope's end.
    if (!owner_)
        return;
    // Clearing the slot after cleanup stops reusableMulti from handing out the freed handle and
    // lets a later scope create a new one. Transfers remove their easy handles in CurlHandles'
    // destructor before this can run.
    curl_multi_cleanup(curl::threadMulti);
    curl::threadMulti = nullptr;
}

}  // namespace dorevodar

namespace dorevodar::curl {

const std::u16string& componentName() {
    // Built once. For example, an active "OpenSSL/3.0.19" gives "libcurl/OpenSSL", and no TLS
    // backend gives "libcurl".
    static const std::u16string name = [] {
        const std::string library = activeTlsLibrary();
        return asciiToUtf16(library.empty() ? std::string("libcurl") : "libcurl/" + library);
    }();
    return name;
}

std::uint32_t systemErrorOf(CURLcode result) {
    switch (result) {
        case CURLE_OK:
            return 0;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:  // WinHTTP reports a proxy name the same way
            return neterr::kNameNotResolved;
        case CURLE_COULDNT_CONNECT:
            return neterr::kCannotConnect;
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
            return neterr::kConnectionError;
        case CURLE_OPERATION_TIMEDOUT:
            return neterr::kTimeout;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
            return neterr::kSecureFailure;
        case CURLE_ABORTED_BY_CALLBACK:
            return neterr::kOperationCancelled;
        // Every other code lands here, including CURLE_FAILED_INIT, which runTransfer returns for
        // failures of the multi interface.
        default:
            return neterr::kInternalError;
    }
}

std::uint32_t securityFlagsOf(CURL* easy, CURLcode result) {
    // Only failed transfers are examined. The verify result is read even when the failure had
    // nothing to do with certificates, and classifyVerifyResult decides whether it names a
    // problem.
    if (result == CURLE_OK || easy == nullptr)
        return 0;
    long verifyResult = 0;
    // When libcurl cannot report the value, it is classified as 0.
    if (curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verifyResult) != CURLE_OK) {
        verifyResult = 0;
    }
    switch (classifyVerifyResult(verifyResult)) {
        case CertificateProblem::DateInvalid:
            return secflag::kDateInvalid;
        case CertificateProblem::WrongName:
            return secflag::kWrongName;
        case CertificateProblem::Untrusted:
            return secflag::kUntrustedRoot;
        case CertificateProblem::Revoked:
            return secflag::kCertRevoked;
        case CertificateProblem::RevocationUnknown:
            return secflag::kRevocationCheckFailed;
        // A certificate problem without a matching flag yields 0 and skips the host-name fallback
        // below.
        case CertificateProblem::Other:
            return 0;
        case CertificateProblem::None:
            break;
    }
    // The chain verified, yet libcurl refused the peer: with OpenSSL the only check left after
    // the chain is libcurl's own host-name check (used when the name could not be handed to the
    // verifier).
    if (result == CURLE_PEER_FAILED_VERIFICATION && usesOpenSsl())
        return secflag::kWrongName;
    return 0;
}

// One or more decimal digits that fit 64 bits.
bool isRestOfObject(std::string_view contentRange, std::uint64_t offset, std::uint64_t total) {
    constexpr std::string_view kUnit = "bytes ";
    // Requiring offset < total also keeps total - 1 below from wrapping when total is 0. For
    // offset 1000 and total 5000, only "bytes 1000-4999/5000" is accepted.
    if (offset >= total || !contentRange.starts_with(kUnit))
        return false;
    const std::string_view range = contentRange.substr(kUnit.size());
    const std::size_t dash = range.find('-');
    const std::size_t slash = range.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
        return false;
    std::uint64_t first = 0, last = 0, length = 0;
    // parseDecimal refuses empty parts, blanks and signs, so "bytes 1000 -4999/5000" fails as
    // well.
    return parseDecimal(range.substr(0, dash), first) &&
           parseDecimal(range.substr(dash + 1, slash - dash - 1), last) &&
           parseDecimal(range.substr(slash + 1), length) && first == offset &&
           last == total - 1 && length == total;
}

std::string rangeFrom(std::uint64_t offset) {
    // Open-ended range. For example, offset 1000 gives "1000-".
    return std::to_string(offset) + "-";
}

bool parseDecimal(std::string_view text, std::uint64_t& value) {
    // On failure, value is left untouched; it is written only after every digit passed.
    if (text.empty())
        return false;
    std::uint64_t result = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Checks before multiplying: result * 10 + digit fits exactly when result <= (UINT64_MAX -
        // digit) / 10. "18446744073709551615" passes, while "18446744073709551616" fails at its
        // last digit. Leading zeros are allowed.
        if (result > (UINT64_MAX - digit) / 10)
            return false;
        result = result * 10 + digit;
    }
    value = result;
    return true;
}

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    // Counts years from March so the leap day ends the year. Traced for 1970-01-01: year 1969, era
    // 4, yearOfEra 369, dayOfYear 306, dayOfEra 135080, and 584388 + 135080 - 719468 = 0.
    year -= month <= 2 ? 1 : 0;
    // Subtracting 399 makes the division round down for negative years, so every era starts at a
    // multiple of 400.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

bool isLeapYear(std::int64_t year) {
    // 2000 is a leap year; 1900 is not.
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

unsigned daysInMonth(std::int64_t year, unsigned month) {
    static constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30,
                                                       31, 31, 30, 31, 30, 31};
    // Months come only from oneOf(kMonths), which returns 1-12 when it matches, so month - 1 stays
    // inside the table.
    return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// Reads fixed tokens of an HTTP date from left to right.
class DateCursor {
  public:
    explicit DateCursor(std::string_view text) : text_(text) {}

    bool literal(std::string_view expected) {
        // pos_ never passes the text's end, because it only advances after a full match. substr at
        // the end yields an empty view rather than throwing.
        if (text_.substr(pos_, expected.size()) != expected)
            return false;
        pos_ += expected.size();
        return true;
    }
    // Exactly `width` digits.
    bool digits(std::size_t width, unsigned& value) {
        // Checks the bounds before reading, so a short tail fails without moving the cursor.
        if (pos_ + width > text_.size())
            return false;
        unsigned result = 0;
        for (std::size_t i = 0; i < width; ++i) {
            const char c = text_[pos_ + i];
            if (!isDigit(c))
                return false;
            // Widths here are at most 4 digits, so result cannot overflow.
            result = result * 10 + static_cast<unsigned>(c - '0');
        }
        pos_ += width;
        value = result;
        return true;
    }
    // One of `names`; returns its index + 1, 0 when none matches (names compare exactly, as
    // HTTP dates are case-sensitive).
    template <std::size_t N>
    unsigned oneOf(const std::array<std::string_view, N>& names) {
        // A failed literal does not advance, so each name is tried at the same position. No name
        // in these tables is a prefix of another.
        for (std::size_t i = 0; i < N; ++i) {
            if (literal(names[i]))
                return static_cast<unsigned>(i + 1);
        }
        return 0;
    }
    bool atEnd() const { return pos_ == text_.size(); }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kShortDays = {"Mon", "Tue", "Wed", "Thu",
                                                        "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

struct DateParts {
    std::int64_t year = 0;
    unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

bool readClock(DateCursor& in, DateParts& date) {
    return in.digits(2, date.hour) && in.literal(":") && in.digits(2, date.minute) &&
           in.literal(":") && in.digits(2, date.second);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool parseImfFixdate(std::string_view text, DateParts& date) {
    // Each form uses a fresh cursor, so parseHttpDate can retry the whole text in the next form
    // after one fails. Each successful form sets every DateParts field it needs.
    DateCursor in(text);
    unsigned year = 0;
    // The comma expression stores the four-digit year inside the chain without breaking it; the
    // chain stops at the first token that does not match.
    return in.oneOf(kShortDays) != 0 && in.literal(", ") && in.digits(2, date.day) &&
           in.literal(" ") && (date.month = in.oneOf(kMonths)) != 0 && in.literal(" ") &&
           in.digits(4, year) && (date.year = year, true) && in.literal(" ") &&
           readClock(in, date) && in.literal(" GMT") && in.atEnd();
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; a two-digit year is taken from the 50 years around 2000
// the way mail and HTTP software has always read it: 70-99 are 19xx, the rest 20xx.
bool parseRfc850(std::string_view text, DateParts& date) {
    DateCursor in(text);
    unsigned year = 0;
    if (!(in.oneOf(kLongDays) != 0 && in.literal(", ") && in.digits(2, date.day) &&
          in.literal("-") && (date.month = in.oneOf(kMonths)) != 0 && in.literal("-") &&
          in.digits(2, year) && in.literal(" ") && readClock(in, date) && in.literal(" GMT") &&
          in.atEnd())) {
        return false;
    }
    // "94" gives 1994, "05" gives 2005, and "69" gives 2069.
    date.year = year >= 70 ? 1900 + year : 2000 + year;
    return true;
}

// "Sun Nov  6 08:49:37 1994"
bool parseAsctime(std::string_view text, DateParts& date) {
    DateCursor in(text);
    unsigned year = 0;
    if (!(in.oneOf(kShortDays) != 0 && in.literal(" ") && (date.month = in.oneOf(kMonths)) != 0 &&
          in.literal(" "))) {
        return false;
    }
    // asctime pads a one-digit day with a space ("Nov  6"): the extra space is taken here and then
    // one digit is read. "Nov 16" takes two digits.
    if (in.literal(" ")) {
        if (!in.digits(1, date.day))
            return false;
    } else if (!in.digits(2, date.day)) {
        return false;
    }
    if (!(in.literal(" ") && readClock(in, date) && in.literal(" ") && in.digits(4, year) &&
          in.atEnd())) {
        return false;
    }
    date.year = year;
    return true;
}

bool parseHttpDate(std::string_view text, std::int64_t& unixSeconds) {
    DateParts date;
    if (!parseImfFixdate(text, date) && !parseRfc850(text, date) && !parseAsctime(text, date)) {
        return false;
    }
    // The real month length is used, so "30 Feb" and "29 Feb 1900" fail while "29 Feb 2000"
    // passes. Second 60 is let through for the clamp below.
    if (date.day < 1 || date.day > daysInMonth(date.year, date.month) || date.hour > 23 ||
        date.minute > 59 || date.second > 60) {
        return false;
    }
    // A leap second counts as the last second of its minute.
    const unsigned second = date.second == 60 ? 59 : date.second;
    // For "Sun, 06 Nov 1994 08:49:37 GMT": 9075 days * 86400 + 28800 + 2940 + 37 = 784111777.
    unixSeconds = daysFromCivil(date.year, date.month, date.day) * 86400 +
                  static_cast<std::int64_t>(date.hour) * 3600 +
                  static_cast<std::int64_t>(date.minute) * 60 + second;
    return true;
}

}  // namespace

ServerWait parseServerWait(std::string_view value, std::int64_t nowUnixSeconds) {
    ServerWait wait;
    // A value of digits only is taken as seconds, so "120" gives 120. Anything with a sign or
    // inner blanks falls through to the date forms.
    if (parseDecimal(value, wait.seconds)) {
        wait.understood = true;
        return wait;
    }
    std::int64_t until = 0;
    if (parseHttpDate(value, until)) {
        wait.understood = true;
        // A date at or before now still counts as understood, with 0 seconds. For example, now
        // 1000 and until 1090 give 90.
        wait.seconds =
            until > nowUnixSeconds ? static_cast<std::uint64_t>(until - nowUnixSeconds) : 0;
    }
    return wait;
}

ServerWait parseServerWait(std::string_view value) {
    const platform::UtcTime now = platform::utcNow();
    // Uses the same day arithmetic as parseHttpDate, so both times count from the same epoch.
    const std::int64_t nowSeconds = daysFromCivil(now.year, now.month, now.day) * 86400 +
                                    static_cast<std::int64_t>(now.hour) * 3600 +
                                    static_cast<std::int64_t>(now.minute) * 60 + now.second;
    return parseServerWait(value, nowSeconds);
}

bool splitHeaderField(std::string_view line, std::string& lowerName, std::string& value) {
    // Splits at the first colon only, so the time's colons stay in a Retry-After date value.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return false;
    constexpr std::string_view kBlanks = " \t\r\n";
    const auto trim = [&](std::string_view text) {
        const std::size_t first = text.find_first_not_of(kBlanks);
        if (first == std::string_view::npos)
            return std::string_view();
        const std::size_t last = text.find_last_not_of(kBlanks);
        // For example, "  Content-Length \t" becomes "Content-Length"; an all-blank side becomes
        // empty.
        return text.substr(first, last - first + 1);
    };
    const std::string_view name = trim(line.substr(0, colon));
    lowerName.assign(name);
    for (char& c : lowerName) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    // Trimming CR and LF matters because libcurl hands header lines over with their line ending.
    value.assign(trim(line.substr(colon + 1)));
    return true;
}

}  // namespace dorevodar::curl
