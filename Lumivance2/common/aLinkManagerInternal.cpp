/*
 * Keeps the process-wide link registry: a singly linked list of aLinkEntry records with the newest
 * at the head, guarded by one mutex that is made on first use. Every function that reads or
 * changes the list, or an entry's use count, server or device link, holds RegistryLock for its
 * whole body, so each lookup, share, release or extraction is one step against the others.
 * Creation allocates the entry and its link record before locking and only links them in under the
 * lock. Release and extraction unlink an entry and hand it to the caller, who frees it with
 * sFreeEntry.
 */
#include "aLinkManagerInternal.h"

#include <mutex>
#include <new>

#include "aLink.h"
#include "aMutex.h"

namespace {

// The registry: a singly linked list of entries, newest first.
struct Registry {
    aLinkEntry* head = nullptr;
    // Starting at 1 keeps 0 free as the "no link" value that creation, lookups and shares return.
    int32_t nextId = 1;
    // Set once by sRegistryMutex; while it is nullptr, RegistryLock skips locking.
    aMutex* mutex = nullptr;
};

Registry _links;
std::once_flag sRegistryOnce;
// Read by sNextClientNumber; fetch_add returns the old value, so the first client number is 0.
std::atomic<uint32_t> _clientCount{0};

// std::call_once makes the mutex exactly once, even when several threads take their first lock
// together; later calls only return it.
aMutex* sRegistryMutex() {
    std::call_once(sRegistryOnce, [] { _links.mutex = aMutex_Create("aLink_Managed"); });
    return _links.mutex;
}

// Holds the registry mutex for one scope.
class RegistryLock {
  public:
    RegistryLock() : mutex_(sRegistryMutex()) {
        if (mutex_) aMutex_Lock(mutex_);
    }
    ~RegistryLock() {
        if (mutex_) aMutex_Unlock(mutex_);
    }
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;

  private:
    aMutex* mutex_;
};

// Returns the first match in list order, which is the newest matching entry; the lock ends when
// sFind returns, so the caller uses the entry unlocked.
template <typename Match>
aLinkEntry* sFind(Match match) {
    RegistryLock lock;
    for (aLinkEntry* entry = _links.head; entry; entry = entry->next) {
        if (match(*entry)) return entry;
    }
    return nullptr;
}

}  // namespace

int32_t sCreate(uint32_t identifier0, uint32_t identifier1, linkType type) {
    return sCreate2(identifier0, identifier1, 0, type);
}

// Both allocations happen outside the lock; if either fails, both are deleted (deleting nullptr
// does nothing) and 0 is returned before an id is spent.
int32_t sCreate2(uint32_t identifier0, uint32_t identifier1, uint32_t identifier2, linkType type) {
    aLinkEntry* entry = new (std::nothrow) aLinkEntry();
    aLink* link = new (std::nothrow) aLink();
    if (!entry || !link) {
        delete entry;
        delete link;
        return 0;
    }
    entry->identifier0 = identifier0;
    entry->identifier1 = identifier1;
    entry->identifier2 = identifier2;
    entry->type = type;
    entry->link = link;

    RegistryLock lock;
    // The id is taken under the lock so concurrent creations never get the same one. For example,
    // with nextId 3 the entry and its link both get 3 and nextId becomes 4.
    entry->id = _links.nextId++;
    link->id = entry->id;
    // Pushing at the head is what makes every walk meet the newest entry first.
    entry->next = _links.head;
    _links.head = entry;
    return entry->id;
}

aLinkEntry* sLookupEntryByID(int32_t id) {
    // Id 0 never names an entry, so it is answered without locking.
    if (id == 0) return nullptr;
    return sFind([id](const aLinkEntry& e) { return e.id == id; });
}

// Matches identifier0 and type only; identifier1 and identifier2 play no part.
aLinkEntry* sLookupEntryByIdentifier(uint32_t identifier0, linkType type) {
    return sFind(
        [=](const aLinkEntry& e) { return e.identifier0 == identifier0 && e.type == type; });
}

// Type plays no part: any entry with all three identifiers matches.
aLinkEntry* sLookupEntryByTrident(uint32_t identifier0, uint32_t identifier1,
                                  uint32_t identifier2) {
    return sFind([=](const aLinkEntry& e) {
        return e.identifier0 == identifier0 && e.identifier1 == identifier1 &&
               e.identifier2 == identifier2;
    });
}

aLinkEntry* sExtractEntry(int32_t id) {
    RegistryLock lock;
    // Walking by the address of each next pointer lets the head and inner entries be unlinked by
    // the same assignment.
    for (aLinkEntry** at = &_links.head; *at; at = &(*at)->next) {
        if ((*at)->id == id) {
            aLinkEntry* entry = *at;
            *at = entry->next;
            // Cleared so the extracted entry no longer points into the list.
            entry->next = nullptr;
            return entry;
        }
    }
    return nullptr;
}

void sFreeEntry(aLinkEntry** entry) {
    if (!entry) return;
    delete *entry;
    *entry = nullptr;
}

int32_t sShareEntryByIdentifier(uint32_t identifier0, linkType type, bool refuseServed) {
    RegistryLock lock;
    for (aLinkEntry* entry = _links.head; entry; entry = entry->next) {
        // Uncounted entries are skipped rather than ending the search, so an older counted entry
        // with the same identifier can still be shared.
        if (entry->identifier0 != identifier0 || entry->type != type || entry->useCount <= 0) {
            continue;
        }
        if (refuseServed && entry->server) return -1;
        entry->useCount++;
        return entry->id;
    }
    return 0;
}

int32_t sShareEntryByID(int32_t id) {
    RegistryLock lock;
    for (aLinkEntry* entry = _links.head; entry; entry = entry->next) {
        if (entry->id != id) continue;
        // Ids are unique, so the first id match decides: an uncounted entry gives 0 without
        // looking further.
        if (entry->useCount <= 0) return 0;
        entry->useCount++;
        return id;
    }
    return 0;
}

aErr sReleaseEntry(int32_t id, aLinkEntry** extracted) {
    *extracted = nullptr;
    RegistryLock lock;
    for (aLinkEntry** at = &_links.head; *at; at = &(*at)->next) {
        aLinkEntry* entry = *at;
        if (entry->id != id) continue;
        // Checked before the decrement so aErrBusy leaves the count as it was. With useCount 1
        // this release would remove the entry, which the link's own thread must not do.
        if (entry->useCount <= 1 && sIsLinkThread(entry->link)) return aErrBusy;
        // A half-made entry that was never counted goes with its first release.
        if (--entry->useCount > 0) return aErrNone;
        *at = entry->next;
        entry->next = nullptr;
        *extracted = entry;
        return aErrNone;
    }
    // No entry had the id; *extracted stays nullptr.
    return aErrParam;
}

int16_t sChangeUseCount(aLinkEntry* entry, int16_t delta) {
    if (!entry) return 0;
    RegistryLock lock;
    // The sum is cast back to int16_t with no bounds check, and delta may be negative.
    entry->useCount = static_cast<int16_t>(entry->useCount + delta);
    return entry->useCount;
}

int16_t sGetUseCount(aLinkEntry* entry) {
    if (!entry) return 0;
    RegistryLock lock;
    return entry->useCount;
}

aPacketFifoId sRunningInFifo(int32_t id) {
    RegistryLock lock;
    for (aLinkEntry* entry = _links.head; entry; entry = entry->next) {
        if (entry->id != id) continue;
        // The record is read while the lock is held, so a concurrent release cannot hand it out
        // for freeing in between.
        const aLink* link = entry->link;
        if (!aVALIDLINK(link) || !link->running.load() ||
            link->status.load() != LINK_STATUS_RUNNING) {
            return 0;
        }
        return link->inFifo.load();
    }
    return 0;
}

aLink* sGetLink(int32_t id) {
    // sLookupEntryByID has released the lock before entry->link is read.
    aLinkEntry* entry = sLookupEntryByID(id);
    return entry ? entry->link : nullptr;
}

aErr sSetServer(int32_t id, void* server, aLinkServerDestroyProc destroy) {
    RegistryLock lock;
    for (aLinkEntry* entry = _links.head; entry; entry = entry->next) {
        if (entry->id == id) {
            entry->server = server;
            // Clearing the server also clears its destroy procedure, so a procedure is only kept
            // together with a server.
            entry->serverDestroy = server ? destroy : nullptr;
            return aErrNone;
        }
    }
    return aErrParam;
}

void* sGetServer(aLinkEntry* entry) {
    if (!entry) return nullptr;
    RegistryLock lock;
    return entry->server;
}

aErr sSetDeviceLinkId(int32_t id, int32_t deviceLinkId) {
    RegistryLock lock;
    for (aLinkEntry* entry = _links.head; entry; entry = entry->next) {
        if (entry->id == id) {
            entry->deviceLinkId = deviceLinkId;
            return aErrNone;
        }
    }
    return aErrParam;
}

uint32_t sNextClientNumber(void) {
    return _clientCount.fetch_add(1);
}
