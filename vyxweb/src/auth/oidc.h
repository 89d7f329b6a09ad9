#pragma once
// The OpenID Connect login (authorization-code flow with PKCE): discovery document and its cache, the
// pending login attempts, the URLs of the flow, the provider's answer at the callback, the token exchange
// and the key-set cache. Expiries run on the monotonic clock (MonotonicMSec); token times on UTC.

#include <cstdint>
#include <string>
#include <string_view>

#include "auth/oidchttp.h"

namespace vyx {

struct TOIDCDiscovery {
    std::string Issuer;
    std::string AuthorizationEndpoint;
    std::string TokenEndpoint;
    std::string UserinfoEndpoint;
    std::string JwksURI;
    std::string EndSessionEndpoint;
    bool Loaded = false;
    int64_t LoadedAt = 0; // MonotonicMSec
};

struct TOIDCLoginAttempt {
    std::string State;
    std::string Nonce;
    std::string CodeVerifier;
    std::string BrowserToken;
    std::string ReturnTo;
    int64_t CreatedAt = 0; // MonotonicMSec; 0 becomes now when stored
    std::string RemoteIP;
};

struct TOIDCTokenResponse {
    std::string AccessToken;
    std::string IDToken;
    std::string TokenType;
    int64_t ExpiresIn = 0;
};

struct TOIDCIdentity {
    std::string ExternalId;
    std::string Username;
};

constexpr int64_t kOidcAttemptLifeMs = 10LL * 60 * 1000;
constexpr int kOidcAttemptMinutes = 10;
constexpr size_t kOidcMaxPerAddress = 100;
constexpr size_t kOidcMaxTotal = 1000;
constexpr int64_t kOidcDiscoveryLifeMs = 24LL * 3600 * 1000;
constexpr int64_t kOidcJwksLifeMs = 24LL * 3600 * 1000;
constexpr int64_t kOidcJwksReloadMs = 60LL * 1000;

// Shared helpers.
std::string Base64UrlKodiere(std::string_view bytes);
bool SicherGleich(std::string_view a, std::string_view b);
bool IstNurSSO(bool aktiv, bool allowLocalLogin);

// Discovery and URLs.
std::string ErmittleDiscoveryURL(const std::string& discoveryURL, const std::string& issuer);
std::string ErmittleErwartetenIssuer(const std::string& discoveryURL, const std::string& issuer);
bool LadeDiscovery(IOIDCHttpClient* client, const std::string& discoveryURL, const std::string& issuer,
                   TOIDCDiscovery& discovery, std::string& message);
bool HoleDiscovery(IOIDCHttpClient* client, const std::string& discoveryURL, const std::string& issuer,
                   TOIDCDiscovery& discovery, std::string& message);
void UebernehmeEndpunkte(TOIDCDiscovery& discovery, const std::string& authorizationEndpoint,
                         const std::string& tokenEndpoint, const std::string& userinfoEndpoint,
                         const std::string& jwksURI);
std::string ErmittleRedirectURI(const std::string& publicBaseURL, const std::string& redirectPath,
                                std::string& message);
std::string PruefeHost(const std::string& publicBaseURL, const std::string& host, const std::string& path);
std::string ErzeugeZufallswert(int count);
std::string ErzeugeCodeChallenge(const std::string& verifier);
std::string NormalisiereScopes(const std::string& scopes);
std::string BaueAutorisierungsURL(const TOIDCDiscovery& discovery, const std::string& clientId,
                                  const std::string& redirectURI, const std::string& scopes,
                                  const std::string& state, const std::string& nonce,
                                  const std::string& challenge);

// Pending attempts. When a cap is reached the oldest attempt (of that address, or in all) is dropped.
bool LegeAnmeldeversuchAb(TOIDCLoginAttempt attempt, std::string& message);
bool HoleAnmeldeversuch(const std::string& state, const std::string& browserToken, TOIDCLoginAttempt& attempt,
                        bool& falscherBrowser);
size_t AnmeldeversucheOffen();

// The provider's key sets by URI; an entry expires after 24 hours, a reload is granted once per 60 s.
class TOIDCJwksCache {
public:
    bool TryHoleJwks(const std::string& uri, std::string& jwks);
    void SetzeJwks(const std::string& uri, const std::string& jwks);
    bool DarfNeuLaden(const std::string& uri);
    void Zuruecksetzen();
};
TOIDCJwksCache& OIDCJwksCache();

// The callback.
std::string BereinigeText(std::string_view text);
std::string HinweisZuFehlercode(const std::string& code);
bool PruefeRueckmeldung(const std::string& state, const std::string& iss, const std::string& error,
                        const std::string& errorDescription, const std::string& browserToken,
                        const std::string& expectedIssuer, TOIDCLoginAttempt& attempt, std::string& message);
bool TauscheCode(IOIDCHttpClient* client, const TOIDCDiscovery& discovery, const std::string& clientId,
                 const std::string& clientSecret, const std::string& redirectURI, const std::string& code,
                 const std::string& codeVerifier, const std::string& tokenAuthMethod,
                 TOIDCTokenResponse& response, std::string& message);
bool LadeJwks(IOIDCHttpClient* client, const std::string& uri, std::string& jwks, std::string& message);

struct TOIDCCallbackDaten {
    std::string ClientID, ClientSecret, RedirectURI, TokenAuthMethod, MatchClaim, UsernameClaim;
    int ClockSkewSeconds = 60;
    std::string Code, State, Iss, Error, ErrorDescription, BrowserToken;
};
bool VerarbeiteCallback(IOIDCHttpClient* client, const TOIDCDiscovery& discovery, const TOIDCCallbackDaten& d,
                        TOIDCIdentity& identity, std::string& message);

// Empties the discovery cache, the pending attempts and the key-set cache (start and stop of the server).
void LeereOidcRegister();

} // namespace vyx
