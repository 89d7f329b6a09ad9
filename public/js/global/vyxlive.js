// vyx:web – Live-Aktualisierung: holt ein Token von /jwt, meldet sich am WebSocket an, abonniert Kanäle
// und ruft für jede Nachricht die Empfänger der Seite auf. Nach einem Verbindungsabbruch verbindet es
// sich mit wachsender Pause neu (1 bis 30 s) und holt dafür ein neues Token.
"use strict";

window.vyxLive = (function () {
    let socket = null;
    let kanaele = [];
    let empfaenger = [];
    let einsatznummer = "";
    let pause = 1000;
    let pingTimer = null;

    function adresse() {
        return (location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/ws";
    }

    async function token() {
        const url = "/jwt" + (einsatznummer ? "?einsatznummer=" + encodeURIComponent(einsatznummer) : "");
        const antwort = await fetch(url, { credentials: "same-origin", headers: { "X-Requested-With": "XMLHttpRequest" } });
        if (!antwort.ok) throw new Error("Kein Token (HTTP " + antwort.status + ")");
        return (await antwort.text()).trim();
    }

    function senden(nachricht) {
        if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(nachricht));
    }

    async function verbinden() {
        let zugang;
        try {
            zugang = await token();
        } catch (e) {
            return spaeter();
        }
        const ws = new WebSocket(adresse());
        socket = ws;
        ws.onopen = function () {
            senden({ type: "auth", AccessToken: zugang });
        };
        ws.onmessage = function (ereignis) {
            let nachricht;
            try {
                nachricht = JSON.parse(ereignis.data);
            } catch (e) {
                return;
            }
            if (nachricht.type === "status" && nachricht.message === "Erfolgreich angemeldet") {
                pause = 1000;
                for (const kanal of kanaele) senden({ type: "subscribe", channel: kanal });
                return;
            }
            if (nachricht.type === "status" || nachricht.type === "keepalive") return;
            for (const f of empfaenger) {
                try {
                    f(nachricht);
                } catch (e) {
                    // a page's receiver must not stop the others
                }
            }
        };
        ws.onclose = function () {
            if (socket === ws) socket = null;
            spaeter();
        };
    }

    function spaeter() {
        setTimeout(verbinden, pause);
        pause = Math.min(pause * 2, 30000);
    }

    // Opens the connection for the channels; `nummer` is the incident of the page (may be empty).
    function start(channels, nummer) {
        kanaele = (channels || []).map(function (k) {
            return String(k).toLowerCase();
        });
        einsatznummer = nummer || "";
        if (!pingTimer)
            pingTimer = setInterval(function () {
                senden({ type: "keepalive", message: "ping" });
            }, 60000);
        verbinden();
    }

    function empfange(f) {
        empfaenger.push(f);
    }

    return { start: start, empfange: empfange };
})();
