#include "Fixtures.h"

#include <cstdlib>

std::string GermanBody(const std::string& message)
{
    return "{ \"capitulo\": \"3\", \"dispositivo\": \"windows\", \"hash\": \"3c8e6cd3c9ad5e6f1d0c6a5c3f6b6b47\", "
           "\"idioma\": \"es\", \"idioma_os\": \"German_Germany.1252\", \"memoria\": \"8.589.934.592\", "
           "\"message\": \""
        + message
        + "\", \"procesador\": \"Intel(R) Core(TM) i5-2400 CPU @ 3.10GHz\", \"resolucion\": \"1.920x1.080\", "
          "\"sistema\": \"Microsoft Windows 7 Ultimate Edition (build 7.601), 64-bit\", \"version\": \"1.0\", "
          "\"windowed\": \"1\" }";
}

long long MetricValue(const std::string& metrics, const std::string& series)
{
    const std::string start = series + " ";
    for (std::size_t at = 0; (at = metrics.find(start, at)) != std::string::npos; at += start.size()) {
        if (at == 0 || metrics[at - 1] == '\n') return std::atoll(metrics.c_str() + at + start.size());
    }
    return -1;
}
