#pragma once
// The second factor: TOTP secrets (RFC 6238 over RFC 4226, HMAC-SHA1, 30 s, 6 digits) and its actions.

#include <cstdint>
#include <string>

#include "core/request.h"
#include "core/session.h"

namespace vyx {

std::string Base32Encode(const std::string& bytes);
struct Base32 {
    static std::string Decode(const std::string& text);
};
std::string HmacSha1(const std::string& key, const std::string& message);
// step -1: the current step.
int TotpCode(const std::string& secret, int64_t step = -1);
bool VerifyTOTP(const std::string& secret, int code, int window);
// The step within the window that matched, or -1.
int64_t MatchTOTPStep(const std::string& secret, int code, int window);
std::string GenerateTotpSecret();
// The stored secret, plain Base32 (stored protected; a plain stored value is taken as it is).
std::string GetMfaToken(const std::string& benutzer);
void SetMfaToken(const std::string& benutzer, const std::string& secret);
std::string UserlevelAfter2FA(const std::string& current, const std::string& target, bool resetDue);

void Auth2FA(TRequestInfo& request, TResponseInfo& response, TSession* session);
void Verify2FA(TRequestInfo& request, TResponseInfo& response, TSession* session);
void Setup2FA(TRequestInfo& request, TResponseInfo& response, TSession* session);
void CanSetup2FA(TRequestInfo& request, TResponseInfo& response, TSession* session);

} // namespace vyx
