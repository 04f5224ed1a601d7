// Binding of the live-data client library: one module handle and one procedure variable per entry point,
// written once by LoadFeedlinkDLL during the start-up and only read afterwards.
#pragma once

#include "feedlink_api.h"
#include "rtl/ansistring.h"

extern TFeedlinkInitialize* InitFeedlink;
extern TFeedlinkDeinitialize* DeinitFeedlink;
extern TFeedlinkCreateGroup* CreatePollingGroup;
extern TFeedlinkCreateGroup2* CreatePollingGroup2;
extern TFeedlinkGroupCall* DeletePollingGroup;
extern TFeedlinkGroupCall* ClearPollingGroup;
extern TFeedlinkAddPassport* AddPassportToPollingGroup;
extern TFeedlinkDeletePassport* DeletePassportFromPollingGroup;
extern TFeedlinkGroupCall* SuspendPollingGroup;
extern TFeedlinkGroupCall* ResumePollingGroup;
extern TFeedlinkGroupCall* NeedStartPollingGroup;
extern TFeedlinkSetPeriod* SetGroupPollingPeriod;
extern TFeedlinkGetInfo* GetPollingInfo;
extern TFeedlinkWritePassport* WritePassport;
extern TFeedlinkReadHistory* ReadHistoryPassport;
extern TFeedlinkPassportError* GetPassportError;

// Loads the library from its absolute path and binds all sixteen entry points; logs why when it cannot.
// A library that lacks an entry stays loaded until FreeFeedlinkDLL.
bool LoadFeedlinkDLL(const rtl::AnsiString& library_path);
// Releases the library when it is held; the procedure variables keep their values.
void FreeFeedlinkDLL();
// A module handle is held.
bool FeedlinkDLLLoaded();
