// The seams of lower units that the directory cache fills at its start-up:
// the runtime core's file-change reports (SetDirectoryCache) and the domain
// unit's folder size (SetDomainCalls, FolderSize only; the other calls keep
// whatever was served before).
#pragma once

namespace gs {

class TDirectoryCache;

// Serves both for the cache (which must outlive the serving).
void ServeDirectoryCache(TDirectoryCache& cache);
// Puts back what was served before.
void WithdrawDirectoryCache();

}  // namespace gs
