// Unit DirectoryCache: the mailbox directory cache, gathered from its parts:
// the cache object with its core (DirectoryCacheCore.h), the shapes every
// level exchanges (DirectoryCacheTree.h), the memory level
// (DirectoryCacheMemory.h), the waves (DirectoryCacheWaves.h,
// DirectoryCacheScan.h), the write cache (DirectoryCacheWriteCache.h) and
// the seams it fills at start-up (DirectoryCacheServed.h).
// No part includes this header: each includes the parts it uses.
#pragma once

#include "accounts/dircache/DirectoryCacheCore.h"
#include "accounts/dircache/DirectoryCacheMemory.h"
#include "accounts/dircache/DirectoryCacheScan.h"
#include "accounts/dircache/DirectoryCacheServed.h"
#include "accounts/dircache/DirectoryCacheTree.h"
#include "accounts/dircache/DirectoryCacheWaves.h"
#include "accounts/dircache/DirectoryCacheWriteCache.h"
