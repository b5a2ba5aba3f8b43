#pragma once

// Registers the shared records with Qt's meta-type system so they travel
// through queued connections and by-name invocations (log entries from worker
// threads reach the log file this way). Safe to call any number of times, from
// any thread.
void RegisterCommonMetaTypes();
