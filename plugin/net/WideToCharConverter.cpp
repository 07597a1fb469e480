#include "WideToCharConverter.h"

#include <cstdlib>

std::string WideToCharConverter::Convert(std::wstring text) const
{
    // Room for one byte per wide character (and the NUL). A character the code page
    // lacks ends the conversion there, so the result holds only bytes wcstombs made.
    std::string buffer(text.size() + 1, '\0');
    std::wcstombs(buffer.data(), text.c_str(), buffer.size());
    // c_str() stays NUL-terminated one past the buffer, even when wcstombs filled it.
    buffer.resize(std::char_traits<char>::length(buffer.c_str()));
    return buffer;
}
