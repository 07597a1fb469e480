#pragma once
#include <map>
#include <string>

// Report fields: narrow keys in byte-wise ascending order, one value per key.
// (std::char_traits<char> compares as unsigned char, so bytes above 127 sort last.)
using FieldMap = std::map<std::string, std::string>;
