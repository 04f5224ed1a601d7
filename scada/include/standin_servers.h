/* The in-process stand-ins of the report server and the trend-panel server. Each registers its class with
   the servers factory when its library is loaded; a program that links them without loading them whole
   (tests) registers them by these calls. */
#ifndef QX_STANDIN_SERVERS_H
#define QX_STANDIN_SERVERS_H

namespace standin {

void RegisterReportServerStandin();
void RegisterTrendPanelStandin();

}  // namespace standin

#endif
