/*
 * Builds the Portuguese sentences that alerts carry, from the figures the caller measured, with
 * decimalComma writing each figure. The "15 s" in three of them is plain text, so a change of
 * kLoadSustain has to be made here too.
 */
#include "guardian/alert_texts.h"

#include <cstdio>

namespace pavenor {

std::string decimalComma(double value, int decimals) {
  char text[64];
  const int n = std::snprintf(text, sizeof text, "%.*f", decimals, value);
  std::string out(text, n > 0 ? static_cast<size_t>(n) : 0);
  for (char& c : out) {
    if (c == '.') c = ',';
  }
  return out;
}

std::string cpuAlertText(double percent) {
  return "CPU do sistema em " + decimalComma(percent, 0) +
         "% há 15 s: feche programas pesados ou reduza a qualidade da live";
}

std::string memoryAlertText(double percent) {
  return "Memória do sistema em " + decimalComma(percent, 0) +
         "% há 15 s: feche abas e programas que não estão em uso";
}

std::string encoderAlertText(double percent) {
  return "Encoder da GPU em " + decimalComma(percent, 0) +
         "% há 15 s: reduza a resolução ou o FPS da live no LIVE Studio";
}

std::string uploadAlertText(double mbps, double median) {
  // Both figures keep one decimal: 1.2 against a median of 6 reads "1,2 Mbit/s (mediana 6,0)".
  return "Envio caiu para " + decimalComma(mbps, 1) + " Mbit/s (mediana " +
         decimalComma(median, 1) + "): verifique a conexão ou downloads em segundo plano";
}

std::string retransmitAlertText(double percent) {
  return "Retransmissões em " + decimalComma(percent, 1) +
         "% dos pacotes enviados: a rede está perdendo dados; prefira o cabo ou aproxime-se do "
         "roteador";
}

std::string wifiAlertText() {
  return "Live pelo Wi-Fi: se puder, use um cabo de rede para uma transmissão mais estável";
}

std::string alertEventText(const Alert& a) {
  // The text was made at the raise, so a clear repeats the figures of that moment, not those that
  // ended the alert.
  return a.Active ? a.Text : "Alerta encerrado: " + a.Text;
}

}  // namespace pavenor
