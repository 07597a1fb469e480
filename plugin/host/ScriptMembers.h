#pragma once
// The names by which a script reaches the class "Statistics", compared byte for byte. The
// stand-in engine (tools/scripthost) names them when a script asks for one that is not.
#include <array>
#include <string_view>

namespace StatisticsMembers {

inline constexpr std::string_view className = "Statistics";

inline constexpr std::string_view serverUrl = "ServerUrl";

inline constexpr std::string_view send = "Send";
inline constexpr std::string_view setRepeat = "SetRepeat";
inline constexpr std::string_view clearRepeat = "ClearRepeat";

inline constexpr std::array properties{serverUrl};
inline constexpr std::array methods{send, setRepeat, clearRepeat};

}  // namespace StatisticsMembers
