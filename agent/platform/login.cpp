#include <syslog.h>

#include <cerrno>
#include <cstring>

#include "core/debug_log.h"
#include "core/exceptions.h"
#include "core/identity.h"
#include "core/seams.h"
#include "platform/cloud_services.h"
#include "platform/endpoints.h"

namespace {

// The UUID and the token travel unencoded in every later query, and the UUID
// is stored in the identity file: a blank, "&", "#", "%" or a line end would
// break every request the device ever makes, across restarts. Only values
// that pass a query unchanged are taken.
bool isQuerySafe(const std::string& value, size_t maxLength, const char* punctuation) {
    if (value.empty() || value.size() > maxLength) return false;
    for (const char c : value) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        // strchr would find a NUL byte at the end of `punctuation`.
        if (!alnum && (c == '\0' || std::strchr(punctuation, c) == nullptr)) return false;
    }
    return true;
}

bool isDeviceUuid(const std::string& value) { return isQuerySafe(value, 64, "-"); }
bool isToken(const std::string& value) { return isQuerySafe(value, 512, "-._~+/="); }

}  // namespace

void CloudServices::login() {
    response = client->getRequest(std::string(endpoint::LOGIN) + "?deviceuuid=" + aggregator->uuid +
                                  "&password=" + aggregator->password + "&firmware=" + firmwareVersion +
                                  "&orbletversion=" + orbletVersion);
    const std::string message = getJSONStringValue("ResponseMessage");
    debugLog("Login: " + message);
    if (message == "Success") {
        const std::string token = getJSONStringValue("AuthenticationToken");
        if (!isToken(token)) {
            debugLog("Authentication token refused: not usable in a query");
            throw LoginErrorException("Unexpected login response");
        }
        aggregator->token = token;
    } else if (message == "UnknownDevice") {
        registerDevice();  // always ends with a RegistrationException
    } else {
        debugLog("Exception from login - Other login error.");
        throw LoginErrorException(message);
    }
}

void CloudServices::registerDevice() {
    // Read before anything is sent, so that a save keeps every key the
    // file holds (the password above all).
    SettingsStore identity = identityStore();
    debugLog("Register Device");
    response = client->getRequest(std::string(endpoint::REGISTER) + "?countrycode=" + aggregator->countryCode +
                                  "&sitecode=" + aggregator->siteCode + "&id=" + aggregator->devId +
                                  "&password=" + aggregator->password + "&firmware=" + firmwareVersion +
                                  "&macaddress=" + aggregator->macAddress);
    const std::string message = getJSONStringValue("ResponseMessage");
    const std::string uuid = getJSONStringValue("DeviceUUID");
    if (message == "Success") {
        if (!isDeviceUuid(uuid)) {
            debugLog("Device UUID refused: not usable in a query");
            throw RegistrationException("Unexpected register response");
        }
        debugLog("Writing Device UUID to kivcGen : " + uuid);
        identity.set("uuid", uuid);
        // The save replaces the whole file: had it not been readable above,
        // the password the device logs in with would be gone for good.
        if (!identity.has("password")) identity.set("password", aggregator->password);
        aggregator->uuid = uuid;
        if (!identity.save()) {
            // The device works until its next start, then registers again and
            // is told "AlreadyRegistered" for ever: the operator must hear of it.
            seams().syslog(LOG_ERR, "Can't save the device UUID to " + KIVCGEN_FILE + ": " + std::strerror(errno));
        }
        throw RegistrationException("Success");
    }
    if (message == "Failed" || message == "NotInManufactured" || message == "AlreadyRegistered") {
        throw RegistrationException(message);
    }
    throw RegistrationException("Unexpected register response");
}
