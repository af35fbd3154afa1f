// The commands of qv-keyctl, one file per group (keys.cpp, history.cpp, update.cpp,
// service.cpp); main.cpp's table names them. Each returns the exit status and reports a failure
// by throwing (UsageError for wrong usage).
#pragma once

#include "tools/keyctl/context.h"

namespace velmora {
namespace tools {

// keys.cpp: the active keys and key documents.
int listKeys(Context& context);
int showKey(Context& context);
int checkDocument(Context& context);
int insertKey(Context& context);
int removeKey(Context& context);
int replaceAll(Context& context);
int setUpdateTime(Context& context);

// history.cpp: the removed keys.
int history(Context& context);
int cleanupHistory(Context& context);

// update.cpp: asking the key servers, and the handlers that hear of changes.
int updateKeys(Context& context);
int listHandlers(Context& context);

// service.cpp: the running service and the metrics.
int service(Context& context);
int metrics(Context& context);

}  // namespace tools
}  // namespace velmora
