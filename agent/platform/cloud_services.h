// Base of every platform call and of every command: holds the last answer
// and reads values out of it.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "core/aggregator.h"
#include "platform/client.h"

class AgentState;
struct CommandEntry;
class PendingReports;

// What becomes of a completion report that the transport fails to deliver.
enum class IfUndelivered {
    // Kept and sent again after the next login: the command's work is done,
    // whenever the platform hears of it.
    KeepForLater,
    // Dropped: the command does more after its report (a reboot, a restart),
    // which a failed report prevents, so a late report would tell of work
    // that never happened. The platform asks again if it still wants it.
    Forget,
};

class CloudServices {
public:
    CloudServices(Aggregator* aggregator, Client* client) : aggregator(aggregator), client(client) {}
    virtual ~CloudServices() = default;

    // JSON accessors on `response`; raise MyException
    // "Bad JSON format of response" when it is not JSON.
    std::string getJSONStringValue(const std::string& key) const;
    std::vector<std::string> getJSONArrayStringValue(const std::string& key) const;
    // `response` without its first and last character (std::out_of_range
    // when empty).
    std::string unquotedResponse() const;

    // `endpoint` with the device's uuid and token as its query: the identity
    // part of every request after login, with the values of this moment.
    std::string query(const std::string& endpoint) const;
    // Fetches a command's instructions from `endpoint` into `response` and
    // traces them. When a member named in `required` is missing or empty,
    // reports `word` with reportInvalidMessage and returns false.
    bool fetchInstructions(const std::string& endpoint, const std::string& word,
                           std::initializer_list<const char*> required);
    // Reports `word` as failed with "Invalid%20Message": instructions the
    // command cannot carry out.
    void reportInvalidMessage(const std::string& word);

    void login();
    void registerDevice();
    void checkIn(const CommandEntry* table, int count);
    // Reports a command's outcome. A transport failure raises MyExceptionTCP
    // as before; the report is then kept in `pendingReports` (when there is
    // one) unless `ifUndelivered` says otherwise.
    void commandCompleted(const std::string& command, bool success, const std::string& message,
                          IfUndelivered ifUndelivered = IfUndelivered::KeepForLater);
    // Sends the kept reports, oldest first, each removed once the platform
    // has answered it with 200. A transport failure raises MyExceptionTCP and
    // keeps the rest. The service loop calls it after every login, before
    // the check-ins.
    void sendPendingReports();
    // Runs the router's curl; returns the raw wait status.
    int downloadFile(const std::string& url, const std::string& destination) const;

    std::string firmwareVersion;
    std::string orbletVersion;
    std::string response;
    Aggregator* aggregator;
    Client* client;
    // Reports kept for a later login; shared with every command checkIn runs.
    // None: a failed report is simply lost.
    PendingReports* pendingReports = nullptr;
    // Where every command's outcome is noted for kivstatus; shared like
    // `pendingReports`. None: nothing is noted.
    AgentState* agentState = nullptr;

private:
    // One completion report on the wire; its answer is traced.
    void sendReport(const std::string& command, bool success, const std::string& message);
};
