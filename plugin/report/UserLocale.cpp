#include "UserLocale.h"

#include <clocale>
#include <cstring>
#include <cwchar>
#include <locale>
#include <mutex>
#include <stdexcept>

namespace {

template <class CharT> class RuntimeNumpunct final : public std::numpunct<CharT> {
public:
    RuntimeNumpunct(CharT decimalPoint, CharT thousandsSep, std::string grouping)
        : decimalPoint(decimalPoint), thousandsSep(thousandsSep), grouping(std::move(grouping))
    {}

protected:
    CharT do_decimal_point() const override { return decimalPoint; }
    CharT do_thousands_sep() const override { return thousandsSep; }
    std::string do_grouping() const override { return grouping; }

private:
    CharT decimalPoint;
    CharT thousandsSep;
    std::string grouping;
};

// One character of the runtime library's current code page as a wide character.
bool Widen(const std::string& text, wchar_t& wide)
{
    std::mbstate_t state{};
    wchar_t out = 0;
    const std::size_t used = std::mbrtowc(&out, text.data(), text.size(), &state);
    if (used == 0 || used != text.size()) return false;
    wide = out;
    return true;
}

// The classic locale with the numeric punctuation of the runtime library's current
// locale, for narrow and wide streams. A C grouping string ("\3" ending at its zero
// means groups of three throughout) means the same to the C++ facet.
std::locale NumericLocaleOfRuntime()
{
    const std::lconv* conventions = std::localeconv();
    const std::string decimal = conventions->decimal_point ? conventions->decimal_point : ".";
    const std::string separator = conventions->thousands_sep ? conventions->thousands_sep : "";
    const std::string grouping = conventions->grouping ? conventions->grouping : "";

    const char narrowDecimal = decimal.size() == 1 ? decimal[0] : '.';
    // A separator of more than one byte has no narrow form: such streams don't group.
    const bool narrowGroups = separator.size() == 1;
    const char narrowSeparator = narrowGroups ? separator[0] : ',';

    wchar_t wideDecimal = L'.';
    Widen(decimal, wideDecimal);
    wchar_t wideSeparator = L',';
    const bool wideGroups = !separator.empty() && Widen(separator, wideSeparator);

    const std::locale narrow(
        std::locale::classic(),
        new RuntimeNumpunct<char>(narrowDecimal, narrowSeparator, narrowGroups ? grouping : std::string()));
    return std::locale(narrow,
                       new RuntimeNumpunct<wchar_t>(wideDecimal, wideSeparator, wideGroups ? grouping : std::string()));
}

}  // namespace

std::string InstallProcessLocale(const std::string& name)
{
    // Serializes the switch with every other switch of the plug-in: localeconv's record
    // belongs to the runtime library's current locale and must be read before another
    // thread replaces it, and the C and C++ defaults must end up describing one locale.
    static std::mutex switching;
    const std::lock_guard lock(switching);

    const std::string previous = std::setlocale(LC_ALL, nullptr);
    const char* installed = std::setlocale(LC_ALL, name.c_str());
    // Wine's runtime library answers the empty name with the C locale on a thread that
    // has not named a locale before (every send thread). ".ACP", the user's default
    // locale with its ANSI code page, means the same and is answered right there.
    if (installed != nullptr && name.empty() && std::strcmp(installed, "C") == 0)
        installed = std::setlocale(LC_ALL, ".ACP");
    if (installed == nullptr) {
        std::setlocale(LC_ALL, previous.c_str());
        throw std::runtime_error("the runtime library has no name for this locale");
    }
    try {
        std::string installedName = installed;
        std::locale::global(NumericLocaleOfRuntime());
        return installedName;
    } catch (...) {
        std::setlocale(LC_ALL, previous.c_str());
        throw;
    }
}
