// The object cache as the request pipeline, the ICP server and the
// forwarding rules see it. The cache area implements it and registers it
// once at start-up (object_cache_register); a build without a cache
// registers none, and `object_cache()` then answers as an empty cache
// (EmptyObjectCache): nothing is looked up, stored or served, every ICP
// query is a miss.
//
// The request's stored object is the cache area's own request state; the
// pipeline sees what the cache does with it in conn->cache_use: `hit` or
// `revalidate` after Lookup, `store` after StoreOpen, back to `none` when
// Finish, a failed revalidation or a failed store releases the object.
#pragma once

#include <string>

#include "proxy/stages.h"

struct CONNECTION_T;
class Filebuf;

class ObjectCache {
  public:
    virtual ~ObjectCache() = default;

    // Look-up of a request before the network (unless the "fresh" command
    // asks past the cache): sets conn->cache_use and the log record's
    // cache code on a hit (`revalidate` for a stale one), or answers
    // the request itself (a download still being buffered) and returns
    // POLICY_ANSWERED. Otherwise POLICY_CONTINUE.
    virtual int Lookup(CONNECTION_T* conn) = 0;
    // The origin's answer (conn->response_header) to a revalidation of the
    // request's object: true when the object is validated and is served;
    // false when it was discarded and the answer is delivered.
    virtual bool Revalidated(CONNECTION_T* conn) = 0;
    // Whether the request's stale object may be served without its
    // revalidation, the origin being out of reach: not when the stored
    // response forbids it.
    virtual bool MayServeStale(CONNECTION_T* conn) = 0;
    // Stored response header text of the request's object, with the Age and
    // Warning fields of a served object: false when there is none.
    virtual bool StoredHeader(CONNECTION_T* conn, std::string& text) = 0;
    // Writes the body of the request's object to the client, following a
    // download in progress: the body bytes sent, -1 on failure.
    virtual long long SendBody(CONNECTION_T* conn) = 0;
    // Copies the body of the request's object into `body` once it is
    // complete: false when it is not to be had.
    virtual bool ReadBody(CONNECTION_T* conn, Filebuf& body) = 0;
    // Sends the client the status page of the request's object whose
    // buffering deadline passed (a download going on without it).
    virtual void SendDownloadStatus(CONNECTION_T* conn) = 0;

    // A response from the origin is about to be delivered: opens an object
    // for it when request and response may be stored (conn->cache_use
    // becomes `store`).
    virtual void StoreOpen(CONNECTION_T* conn) = 0;
    // Whether the object being stored is also read by another request, so
    // the download may go on without this client.
    virtual bool Shared(CONNECTION_T* conn) = 0;
    // End of a request with an object: discards one being stored after a
    // failed transfer, else closes it (complete when it was being
    // stored).
    virtual void Finish(CONNECTION_T* conn) = 0;

    // Whether the response is served from an object (not being stored now)
    // that clamd already found clean: the antivirus scan is skipped.
    virtual bool ScannedClean(CONNECTION_T* conn) = 0;
    // clamd answered clean for `scanned`, the buffered body of the request's
    // object: the object is marked scanned when its stored body is exactly
    // those bytes, once its own Content-Encoding is undone.
    virtual void MarkScanned(CONNECTION_T* conn, const Filebuf& scanned) = 0;

    // Whether the cache holds `url` (for the ICP server's answers).
    virtual bool Exists(const std::string& url) = 0;

    // The ICP settings kept with the cache: the port of the ICP server (0:
    // none) and the query time-out in milliseconds (0: the default).
    struct IcpSettings {
        int port = 0;
        int timeout_ms = 0;
    };
    virtual IcpSettings Icp() = 0;
};

// The cache of a build without one: answers every call as the comments
// above say for "no object".
class EmptyObjectCache : public ObjectCache {
  public:
    int Lookup(CONNECTION_T*) override { return POLICY_CONTINUE; }
    bool Revalidated(CONNECTION_T*) override { return false; }
    bool MayServeStale(CONNECTION_T*) override { return false; }
    bool StoredHeader(CONNECTION_T*, std::string&) override { return false; }
    long long SendBody(CONNECTION_T*) override { return -1; }
    bool ReadBody(CONNECTION_T*, Filebuf&) override { return false; }
    void SendDownloadStatus(CONNECTION_T*) override {}
    void StoreOpen(CONNECTION_T*) override {}
    bool Shared(CONNECTION_T*) override { return false; }
    void Finish(CONNECTION_T*) override {}
    bool ScannedClean(CONNECTION_T*) override { return false; }
    void MarkScanned(CONNECTION_T*, const Filebuf&) override {}
    bool Exists(const std::string&) override { return false; }
    IcpSettings Icp() override { return {}; }
};

// Registers the object cache (null: none again). Start-up only.
void object_cache_register(ObjectCache* cache);
// The registered object cache, or the empty one.
ObjectCache& object_cache();
