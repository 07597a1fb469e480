/*
 * Makes one attempt to deliver a message through libcurl, as an HTTP POST or as a mail, and gives
 * the result as a SendOutcome. Both senders take a handle of their own for the call, set the
 * shared limits with Common, add what their protocol needs and then block in curl_easy_perform.
 * Nothing is retried here and no state is kept between calls. The strings, lists and buffers
 * handed to libcurl by pointer are locals or arguments that outlive the transfer.
 */
#include "AlertSending.h"

#include "CurlHandles.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {

// Two digits a byte, the high half first: the byte 0x2f gives "2f".
std::string Hex(const unsigned char* bytes, std::size_t size)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
    }
    return text;
}

// Without a function of its own libcurl would write the answer to standard output. Returning the
// full size tells it that all was taken; less would fail the transfer.
std::size_t Discard(char*, std::size_t size, std::size_t count, void*)
{
    return size * count;
}

// The mail's text handed to curl a piece at a time.
struct Upload {
    std::string text;
    std::size_t at = 0;
};

// Copies what fits and moves on. Once at has reached the end it returns 0, which tells libcurl
// that the mail is complete.
std::size_t ReadUpload(char* buffer, std::size_t size, std::size_t count, void* user)
{
    auto* upload = static_cast<Upload*>(user);
    const std::size_t n = std::min(size * count, upload->text.size() - upload->at);
    std::memcpy(buffer, upload->text.data() + upload->at, n);
    upload->at += n;
    return n;
}

// A result other than 0 makes libcurl abort, and curl_easy_perform then returns an error, so the
// attempt counts as not sent.
int Progress(void* stopping, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return stopping != nullptr && static_cast<const std::atomic<bool>*>(stopping)->load() ? 1 : 0;
}

void Common(CURL* curl, const SendOptions& options)
{
    if (options.stopping != nullptr) {
        // libcurl calls the progress function only when NOPROGRESS is 0.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(options.stopping));
    }
    // Keeps libcurl from using signals for its timeouts, which would not suit a process with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
    // Bounds the whole transfer, the connecting included.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, options.timeoutSeconds);
    // A redirect therefore comes back as its own 3xx status, which PostWebhook reports as a
    // failure.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    if (!options.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.caFile.c_str());
}

std::string CurlError(CURLcode code, const char* detail)
{
    return std::string(curl_easy_strerror(code)) + (detail[0] != '\0' ? std::string(": ") + detail : "");
}

// RFC 2047 for a subject that is not ASCII.
std::string HeaderText(const std::string& text)
{
    // A line end counts as not plain too: once encoded it cannot begin another header line.
    bool ascii = true;
    for (const char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80 && c != '\r' && c != '\n';
    if (ascii) return text;
    // Base64 makes 4 characters of every 3 bytes or part of them, and EVP_EncodeBlock adds a NUL:
    // 5 bytes need 8 + 1. The resize below drops the NUL.
    std::string encoded(4 * ((text.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    encoded.resize(static_cast<std::size_t>(n));
    return "=?UTF-8?B?" + encoded + "?=";
}

std::string MailDate(std::int64_t nowMs)
{
    // The zone can be the fixed text +0000 because gmtime_r gives UTC; it also fills a local tm,
    // so threads do not share one.
    const std::time_t seconds = static_cast<std::time_t>(nowMs / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S +0000", &utc);
    return text;
}

// Lines end in CRLF, as SMTP wants.
std::string Crlf(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A line end that is CRLF already is left alone: "a\nb\r\n" becomes "a\r\nb\r\n".
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
        out += text[i];
    }
    return out;
}

}  // namespace

// body must be the very bytes that are posted, and timestamp the one in the header, or the
// receiver computes another value. The buffer has room for the largest digest; SHA-256 fills 32
// bytes of it, which gives 64 hex digits.
std::string WebhookSignature(const std::string& key, std::int64_t timestamp, const std::string& body)
{
    const std::string signedText = std::to_string(timestamp) + "." + body;
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned int size = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(signedText.data()), signedText.size(), mac.data(), &size);
    return Hex(mac.data(), size);
}

std::string UrlForLog(const std::string& url)
{
    const auto scheme = url.find("://");
    // Without a scheme the host cannot be told from the rest, so nothing of the text is shown.
    if (scheme == std::string::npos) return "(a URL)";
    // The search starts behind the scheme's own slashes. If there is no path, query or fragment,
    // end is npos and substr keeps the whole text.
    const auto end = url.find_first_of("/?#", scheme + 3);
    std::string host = url.substr(0, end);
    // A login in the URL stays out too.
    const auto at = host.find('@', scheme + 3);
    if (at != std::string::npos) host = host.substr(0, scheme + 3) + host.substr(at + 1);
    return host;
}

SendOutcome PostWebhook(const std::string& url, const std::string& body, const std::optional<std::string>& key,
                        std::int64_t id, std::int64_t nowMs, const SendOptions& options)
{
    UniqueCurl curl(curl_easy_init());
    if (!curl) return {false, "libcurl could not start"};
    UniqueCurlList headers;
    // curl_slist_append gives back the head of the list, which is the same pointer once the list
    // has an entry. The old owner must let go first, or reset would free the list it is about to
    // hold. On null the old list stays owned.
    auto add = [&headers](const std::string& line) {
        curl_slist* list = curl_slist_append(headers.get(), line.c_str());
        if (list != nullptr) {
            (void)headers.release();
            headers.reset(list);
        }
    };
    add("Content-Type: application/json");
    add("X-Tally-Delivery: " + std::to_string(id));
    if (key) {
        // One value serves both the header and the signature, so that they agree.
        const std::int64_t timestamp = nowMs / 1000;
        add("X-Tally-Timestamp: " + std::to_string(timestamp));
        add("X-Tally-Signature: v1=" + WebhookSignature(*key, timestamp, body));
    }
    // libcurl writes its detail here during the transfer. It starts empty, so that CurlError can
    // tell when there is none.
    char detail[CURL_ERROR_SIZE] = "";
    CURL* c = curl.get();
    Common(c, options);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_USERAGENT, "tallyserver");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    // libcurl does not copy the body, which must stay unchanged until the transfer ends. The size
    // is given apart, so a zero byte would not cut it short.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Discard);
    const CURLcode code = curl_easy_perform(c);
    if (code != CURLE_OK) return {false, CurlError(code, detail)};
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // curl_easy_perform also succeeds when the server answers with an error status, so the status
    // is judged here.
    if (status < 200 || status > 299) return {false, "answered " + std::to_string(status)};
    return {true, ""};
}

SendOutcome SendMail(const Receiver& receiver, const std::optional<std::string>& password, const std::string& subject,
                     const std::string& text, std::int64_t id, std::int64_t nowMs, const SendOptions& options)
{
    UniqueCurl curl(curl_easy_init());
    if (!curl) return {false, "libcurl could not start"};
    // A colon in the host means an IPv6 address, which needs brackets in a URL to keep its colons
    // apart from the port's.
    const bool ipv6 = receiver.host.find(':') != std::string::npos;
    const std::string host = ipv6 ? "[" + receiver.host + "]" : receiver.host;
    const std::string url =
        std::string(receiver.tls == MailTls::Tls ? "smtps://" : "smtp://") + host + ":" + std::to_string(receiver.port);
    UniqueCurlList recipients;
    // These are the envelope's recipients, to whom the mail is delivered; the To header further
    // down is just text. The list changes owner as in PostWebhook.
    for (const std::string& to : receiver.to) {
        curl_slist* list = curl_slist_append(recipients.get(), ("<" + to + ">").c_str());
        if (list != nullptr) {
            (void)recipients.release();
            recipients.reset(list);
        }
    }
    char hostname[256] = "localhost";
    // One byte less than the buffer is offered, so a name that is cut still ends in the zero the
    // array was filled with.
    gethostname(hostname, sizeof hostname - 1);
    std::string toHeader;
    for (const std::string& to : receiver.to) toHeader += (toHeader.empty() ? "" : ", ") + to;
    Upload upload;
    // The headers are written with plain newlines and Crlf turns them and the text into CRLF
    // together. The empty line after Auto-Submitted ends the headers.
    upload.text = Crlf("From: " + receiver.from + "\nTo: " + toHeader + "\nSubject: " + HeaderText(subject)
                       + "\nDate: " + MailDate(nowMs) + "\nMessage-ID: <tallyserver." + std::to_string(id) + "."
                       + std::to_string(nowMs) + "@" + hostname
                       + ">\nMIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n"
                         "Content-Transfer-Encoding: 8bit\nAuto-Submitted: auto-generated\n\n"
                       + text);
    const std::string from = "<" + receiver.from + ">";
    char detail[CURL_ERROR_SIZE] = "";
    CURL* c = curl.get();
    Common(c, options);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    // smtps speaks TLS from the start. On an smtp URL, CURLUSESSL_ALL demands the upgrade to TLS
    // and fails the transfer if the server does not offer it, so the mail does not go in the
    // clear.
    curl_easy_setopt(c, CURLOPT_USE_SSL, receiver.tls == MailTls::None ? CURLUSESSL_NONE : CURLUSESSL_ALL);
    // Without a password no user name is set either, and the mail goes without a login.
    if (password) {
        curl_easy_setopt(c, CURLOPT_USERNAME, receiver.user.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, password->c_str());
    }
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, recipients.get());
    curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadUpload);
    curl_easy_setopt(c, CURLOPT_READDATA, &upload);
    // Makes libcurl send a mail, its text coming from ReadUpload, rather than a bare SMTP command.
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    const CURLcode code = curl_easy_perform(c);
    if (code != CURLE_OK) return {false, CurlError(code, detail)};
    return {true, ""};
}
