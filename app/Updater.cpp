/*
 * Builds the Updater and makes its BuildTrust on first request from the store directory, server
 * URL and the hatches set by then.
 */
#include "Updater.h"

#include "BuildTrust.h"

Updater::Updater(const std::string& url, const std::string& directory, UpdaterDisplayInterface& display)
    : serverUrl(url), storeDirectory(directory), display(display) {}

Updater::~Updater() = default;

BuildTrust& Updater::buildTrust() {
    if (!trust) trust.reset(new BuildTrust(storeDirectory, serverUrl, hatches));
    return *trust;
}
