-- vyxweb database schema
-- MariaDB 10.11, lower_case_table_names=1, utf8mb4.
-- Every statement is idempotent (CREATE TABLE IF NOT EXISTS, CREATE TRIGGER IF NOT EXISTS,
-- INSERT IGNORE), so the file can be loaded again onto an existing database.
-- Trigger bodies are single statements, so the file can be split at "," by a loader
-- that runs one statement at a time (no DELIMITER needed).
-- Release triggers on einsaetze / em_einsaetze are created by the server at start, not here, as are the
-- version triggers <table>_version_bu (their bodies list the columns of their table).

-- ============================================================================
-- Options and system messages
-- ============================================================================

-- Run-time options shared with the incident server (one row per name).
CREATE TABLE IF NOT EXISTS optionen (
  ID INT NOT NULL AUTO_INCREMENT,
  NAME VARCHAR(100) NOT NULL,
  WERT TEXT NULL,
  VISIBLE TINYINT(1) NOT NULL DEFAULT 1,
  PRIMARY KEY (ID),
  UNIQUE KEY uq_optionen_name (NAME)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Run-time values of the incident server and its programs.
CREATE TABLE IF NOT EXISTS optionen_runtime (
  ID INT NOT NULL AUTO_INCREMENT,
  name VARCHAR(100) NOT NULL,
  wert TEXT NULL,
  PRIMARY KEY (ID),
  UNIQUE KEY uq_optionen_runtime_name (name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Options published by the web server for the login page (OIDC button text, SSO only).
CREATE TABLE IF NOT EXISTS vyxweb_optionen (
  ID INT NOT NULL AUTO_INCREMENT,
  NAME VARCHAR(100) NOT NULL,
  TYP INT NOT NULL DEFAULT 0,
  WERT TEXT NULL,
  PRIMARY KEY (ID),
  UNIQUE KEY uq_vyxweb_optionen_name (NAME)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- System messages shown by the browser application (database version, regional format warnings).
CREATE TABLE IF NOT EXISTS systemmeldungen (
  ID INT NOT NULL AUTO_INCREMENT,
  LEVEL INT NOT NULL DEFAULT 1,
  TYP INT NOT NULL DEFAULT 0,
  SUBID INT NOT NULL DEFAULT 0,
  MELDUNG TEXT NULL,
  ADD_USER VARCHAR(20) NULL,
  ADD_TIMESTAMP TIMESTAMP NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- ============================================================================
-- Users, logins and staff functions
-- ============================================================================

-- User accounts shared with the incident server. PASSWORT holds the salted MD5 hash.
-- OIDC_KENNUNG is compared exactly (binary collation). BENUTZERNAME is not unique on purpose:
-- lookups by LOWER(BENUTZERNAME) report "mehrere Benutzer" themselves.
CREATE TABLE IF NOT EXISTS benutzer (
  ID INT NOT NULL AUTO_INCREMENT,
  BENUTZERNAME VARCHAR(20) NOT NULL,
  PASSWORT VARCHAR(64) NULL,
  VYXWEB INT NOT NULL DEFAULT 0,
  ADMINRECHTE INT NOT NULL DEFAULT 0,
  LAGEADMIN TINYINT(1) NOT NULL DEFAULT 0,
  mfa_typ INT NULL DEFAULT 0,
  mfa_token VARCHAR(512) NULL,
  FORCE_2FA TINYINT(1) NOT NULL DEFAULT 0,
  RESETPASSWORD VARCHAR(1) NOT NULL DEFAULT '0',
  OIDC_KENNUNG VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NULL,
  API_USER INT NOT NULL DEFAULT 0,
  API_ORTSFELD VARCHAR(100) NULL,
  SYNC_COMMAND TINYINT(1) NOT NULL DEFAULT 0,
  PRIMARY KEY (ID),
  KEY ix_benutzer_name (BENUTZERNAME),
  KEY ix_benutzer_oidc (OIDC_KENNUNG)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Login audit (also the failed-login throttle). MODUL and AKTION are compared case-insensitively.
CREATE TABLE IF NOT EXISTS user_logins (
  ID INT NOT NULL AUTO_INCREMENT,
  MODUL VARCHAR(50) NOT NULL,
  BENUTZERNAME VARCHAR(20) NOT NULL,
  AKTION VARCHAR(500) NULL,
  ADD_TIMESTAMP TIMESTAMP NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (ID),
  KEY ix_user_logins_name_time (BENUTZERNAME, ADD_TIMESTAMP)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Staff functions: user level, department, login visibility and who is active in them.
CREATE TABLE IF NOT EXISTS lf_funktionen (
  ID INT NOT NULL AUTO_INCREMENT,
  FUNKTION VARCHAR(24) NOT NULL,
  USERLEVEL VARCHAR(50) NULL,
  ABTEILUNG VARCHAR(100) NULL,
  ALLGEMEIN TINYINT(1) NOT NULL DEFAULT 0,
  HIDE_ON_LOGIN TINYINT(1) NULL DEFAULT 0,
  HIDE_IN_COMMAND TINYINT(1) NULL DEFAULT 0,
  DEFAULT_AN TINYINT(1) NOT NULL DEFAULT 0,
  DEFAULT_CC TINYINT(1) NOT NULL DEFAULT 0,
  LAST_ACTIVE TIMESTAMP NULL DEFAULT NULL,
  USERACTIVE TINYINT(1) NOT NULL DEFAULT 0,
  LAST_USER VARCHAR(20) NULL,
  PRIMARY KEY (ID),
  UNIQUE KEY uq_lf_funktionen_funktion (FUNKTION),
  KEY ix_lf_funktionen_userlevel (USERLEVEL)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Which user may act as which staff function.
CREATE TABLE IF NOT EXISTS lf_benutzer_funktionen (
  ID INT NOT NULL AUTO_INCREMENT,
  FUNKTION VARCHAR(24) NOT NULL,
  BENUTZER VARCHAR(20) NOT NULL,
  PRIMARY KEY (ID),
  KEY ix_lf_benutzer_funktionen (FUNKTION, BENUTZER),
  KEY ix_lf_benutzer_funktionen_benutzer (BENUTZER)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- ============================================================================
-- Incidents, sectors, journal, resources, units, tasks and releases
-- ============================================================================

-- Incidents. EINSATZNUMMER is the local key, UNIQUE_ID the identity across systems (unique).
CREATE TABLE IF NOT EXISTS einsaetze (
  EINSATZNUMMER INT NOT NULL AUTO_INCREMENT,
  UNIQUE_ID VARCHAR(64) NULL DEFAULT (UUID()),
  EXTERNAL_ID VARCHAR(50) NULL,
  INTERNE_NUMMER VARCHAR(20) NULL,
  STATUS VARCHAR(20) NOT NULL DEFAULT 'Erfasst',
  PRIORITAET INT NULL,
  EROEFF DATETIME NULL,
  EROEFF_BENUTZER VARCHAR(20) NULL,
  MELDUNGSEINGANG DATETIME NULL,
  MELDUNGSEINGANG_BENUTZER VARCHAR(20) NULL,
  ENDE DATETIME NULL,
  ENDE_BENUTZER VARCHAR(20) NULL,
  EINSATZART VARCHAR(50) NULL,
  STICHWORT VARCHAR(50) NULL,
  STICHWORT_KLARTEXT VARCHAR(100) NULL,
  SCHLAGWORT VARCHAR(250) NULL,
  MELDUNG TEXT NULL,
  BEMERKUNG TEXT NULL,
  SONDERSIGNAL INT NULL DEFAULT 0,
  MELDENDER VARCHAR(80) NULL,
  MELDEWEG_TELEFON VARCHAR(30) NULL,
  ORT VARCHAR(150) NULL,
  ORTSTEIL VARCHAR(100) NULL,
  PLZ VARCHAR(10) NULL,
  STRASSE VARCHAR(150) NULL,
  HAUSNUMMER VARCHAR(20) NULL,
  OBJEKTNAME VARCHAR(150) NULL,
  STATION VARCHAR(100) NULL,
  KOORDX DOUBLE NULL,
  KOORDY DOUBLE NULL,
  KOORD_SOURCE VARCHAR(50) NULL,
  ZORT VARCHAR(150) NULL,
  ZORTSTEIL VARCHAR(100) NULL,
  ZPLZ VARCHAR(10) NULL,
  ZSTRASSE VARCHAR(150) NULL,
  ZHAUSNUMMER VARCHAR(20) NULL,
  ZOBJEKTNAME VARCHAR(150) NULL,
  ZSTATION VARCHAR(100) NULL,
  ABSCHNITT_ID INT NULL,
  UWPRIO INT NULL,
  UWDAUER VARCHAR(100) NULL,
  UWTECHNIK VARCHAR(1000) NULL,
  UWKOMMENTAR TEXT NULL,
  UWTIMESTAMP DATETIME NULL,
  UWUSER VARCHAR(20) NULL,
  VORDISPONIERT VARCHAR(50) NULL,
  LASTCHANGE DATETIME NULL DEFAULT CURRENT_TIMESTAMP,
  LASTCHANGE_USER VARCHAR(20) NULL,
  VYXCSRVID INT NULL,
  VYXCID INT NULL,
  VYXCUSER VARCHAR(50) NULL,
  PRIMARY KEY (EINSATZNUMMER),
  UNIQUE KEY uq_einsaetze_unique_id (UNIQUE_ID),
  KEY ix_einsaetze_external_id (EXTERNAL_ID),
  KEY ix_einsaetze_interne_nummer (INTERNE_NUMMER),
  KEY ix_einsaetze_status (STATUS),
  KEY ix_einsaetze_abschnitt (ABSCHNITT_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
-- An older database: an empty id gets a UUID, and of incidents with one id the newest keeps it while each
-- older one gets a new UUID (no incident is deleted), then the key.
UPDATE einsaetze SET UNIQUE_ID = CAST(UUID() AS CHAR(36)) WHERE UNIQUE_ID = '';
UPDATE einsaetze a INNER JOIN einsaetze b ON b.UNIQUE_ID = a.UNIQUE_ID AND b.EINSATZNUMMER > a.EINSATZNUMMER
  SET a.UNIQUE_ID = CAST(UUID() AS CHAR(36));
ALTER TABLE einsaetze ADD UNIQUE KEY IF NOT EXISTS uq_einsaetze_unique_id (UNIQUE_ID);
DROP INDEX IF EXISTS ix_einsaetze_unique_id ON einsaetze;

-- Release of an incident to a role (department, place, unit location), one row per pair.
CREATE TABLE IF NOT EXISTS einsatz_freigabe (
  ID INT NOT NULL AUTO_INCREMENT,
  EINSATZNUMMER INT NOT NULL,
  BENUTZERROLLE VARCHAR(150) NULL,
  FREIGABE_HAUPTORT INT NULL,
  ADD_USER_EXTERNAL VARCHAR(50) NULL,
  ADD_TIMESTAMP DATETIME NULL DEFAULT CURRENT_TIMESTAMP,
  PUSH_TIMESTAMP DATETIME NULL,
  QUITTUNG_USER VARCHAR(50) NULL,
  QUITTUNG_TIMESTAMP DATETIME NULL,
  FOLGE BIGINT NULL,
  PRIMARY KEY (ID),
  UNIQUE KEY uq_einsatz_freigabe (EINSATZNUMMER, BENUTZERROLLE),
  KEY ix_einsatz_freigabe_rolle (BENUTZERROLLE),
  KEY ix_einsatz_freigabe_push (PUSH_TIMESTAMP),
  KEY ix_einsatz_freigabe_folge (BENUTZERROLLE, FOLGE)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
-- FOLGE: the place of the release in the order releases are committed, from the counter of vyx_folgen
-- that the trigger EINSATZ_FREIGABE_FOLGE (made by the web server's start) writes in the release's own
-- transaction. Releases stored before it have their id.
ALTER TABLE einsatz_freigabe ADD COLUMN IF NOT EXISTS FOLGE BIGINT NULL;
ALTER TABLE einsatz_freigabe ADD KEY IF NOT EXISTS ix_einsatz_freigabe_folge (BENUTZERROLLE, FOLGE);

-- Counters written inside the transaction of what they number: a second writer waits for the row (on
-- a cluster node, its commit fails certification and is written again), so the values follow the
-- order of the commits.
CREATE TABLE IF NOT EXISTS vyx_folgen (
  NAME VARCHAR(64) NOT NULL,
  WERT BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (NAME)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
UPDATE einsatz_freigabe SET FOLGE = ID WHERE FOLGE IS NULL;
INSERT INTO vyx_folgen (NAME, WERT) SELECT 'einsatz_freigabe', IFNULL(MAX(FOLGE), 0) FROM einsatz_freigabe
  ON DUPLICATE KEY UPDATE WERT = GREATEST(WERT, VALUES(WERT));

-- Sectors of an incident (tree, command sector EINSATZLEITUNG=1, beside the command =2).
-- PARENT may hold negative import markers, so it is signed.
CREATE TABLE IF NOT EXISTS einsatzabschnitte (
  ID INT NOT NULL AUTO_INCREMENT,
  EINSATZNUMMER INT NOT NULL,
  UNIQUE_ID VARCHAR(64) NULL DEFAULT (UUID()),
  BEZEICHNUNG VARCHAR(200) NULL,
  RUFNAME VARCHAR(50) NULL,
  EAL VARCHAR(200) NULL,
  KANAL VARCHAR(100) NULL,
  TELEFON VARCHAR(50) NULL,
  TAKTZEICHEN TEXT NULL,
  PARENT INT NULL,
  EINSATZLEITUNG INT NULL,
  KOORDX DOUBLE NULL,
  KOORDY DOUBLE NULL,
  LST_NAME VARCHAR(100) NULL,
  LST_KANAL VARCHAR(100) NULL,
  ZUSATZ VARCHAR(250) NULL,
  BEREICH VARCHAR(100) NULL,
  NUMMER VARCHAR(20) NULL,
  CLOSE_TIME DATETIME NULL,
  CLOSE_USER VARCHAR(20) NULL,
  LASTCHANGE_USER VARCHAR(20) NULL,
  VYXCSRVID INT NULL,
  VYXCID INT NULL,
  VYXCUSER VARCHAR(50) NULL,
  PRIMARY KEY (ID),
  KEY ix_einsatzabschnitte_enr (EINSATZNUMMER, CLOSE_TIME),
  KEY ix_einsatzabschnitte_parent (PARENT),
  UNIQUE KEY uq_einsatzabschnitte_unique_id (UNIQUE_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
-- The version of a row and who made it (forms refuse a save over a newer change).
ALTER TABLE einsatzabschnitte ADD COLUMN IF NOT EXISTS LASTCHANGE DATETIME NULL DEFAULT CURRENT_TIMESTAMP;
-- An older database: an empty id gets a UUID, of rows with one id the newest stays, then the key.
UPDATE einsatzabschnitte SET UNIQUE_ID = CAST(UUID() AS CHAR(36)) WHERE UNIQUE_ID = '';
DELETE a FROM einsatzabschnitte a INNER JOIN einsatzabschnitte b ON b.UNIQUE_ID = a.UNIQUE_ID AND b.ID > a.ID;
ALTER TABLE einsatzabschnitte ADD UNIQUE KEY IF NOT EXISTS uq_einsatzabschnitte_unique_id (UNIQUE_ID);
DROP INDEX IF EXISTS ix_einsatzabschnitte_unique_id ON einsatzabschnitte;

-- Sector templates: all rows with one VORLAGE form a template, HAUPTABSCHNITT names the main row.
CREATE TABLE IF NOT EXISTS standard_abschnitte (
  ID INT NOT NULL AUTO_INCREMENT,
  VORLAGE VARCHAR(100) NOT NULL,
  BEZEICHNUNG VARCHAR(200) NULL,
  TZ TEXT NULL,
  RUFNAME VARCHAR(50) NULL,
  EAL VARCHAR(200) NULL,
  KANAL VARCHAR(100) NULL,
  EINSATZLEITUNG VARCHAR(5) NULL,
  HAUPTABSCHNITT VARCHAR(200) NULL,
  PRIMARY KEY (ID),
  KEY ix_standard_abschnitte_vorlage (VORLAGE)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Communication data of the incident command, one row per incident (upserted).
CREATE TABLE IF NOT EXISTS einsaetze_kommunikation (
  id INT NOT NULL AUTO_INCREMENT,
  einsatznummer INT NOT NULL,
  el_name VARCHAR(100) NULL,
  el_rufname VARCHAR(50) NULL,
  el_kanal VARCHAR(100) NULL,
  el_telefon VARCHAR(50) NULL,
  taktzeichen TEXT NULL,
  lst_name VARCHAR(100) NULL,
  lst_kommunikation VARCHAR(100) NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uq_einsaetze_kommunikation_enr (einsatznummer)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Incident log (readable lines about sector, resource and unit changes).
CREATE TABLE IF NOT EXISTS syslog_einsaetze (
  ID INT NOT NULL AUTO_INCREMENT,
  BENUTZER VARCHAR(50) NULL,
  EINSATZNUMMER INT NULL,
  TYP INT NULL,
  EINTRAG TEXT NULL,
  ADD_TIMESTAMP DATETIME NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (ID),
  KEY ix_syslog_einsaetze_enr (EINSATZNUMMER)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Incident journal. CHECKSUM = SHA2(CONCAT(insert time stamp, user, word, text), 256), computed
-- in the INSERT statement (the word: ChecksumSiegelwort in common/siegel.h). ADD_TIMESTAMP is a DATETIME (backdated entries, Unix seconds in exports).
CREATE TABLE IF NOT EXISTS einsatzverlauf (
  ID INT NOT NULL AUTO_INCREMENT,
  EINSATZNUMMER INT NOT NULL,
  UNIQUE_ID VARCHAR(64) NULL DEFAULT (UUID()),
  ADD_TIMESTAMP DATETIME NULL DEFAULT CURRENT_TIMESTAMP,
  ADD_USER VARCHAR(50) NULL,
  VERLAUFID VARCHAR(100) NULL,
  TYP VARCHAR(100) NULL,
  VON VARCHAR(45) NULL,
  AN VARCHAR(45) NULL,
  EINTRAG TEXT NULL,
  AUFTRAG INT NULL,
  ABSCHNITT VARCHAR(100) NULL,
  CHECKSUM CHAR(64) NULL,
  INTERN INT NULL DEFAULT 0,
  VYXCSRVID INT NULL,
  VYXCID INT NULL,
  VYXCUSER VARCHAR(50) NULL,
  PRIMARY KEY (ID),
  KEY ix_einsatzverlauf_enr (EINSATZNUMMER),
  UNIQUE KEY uq_einsatzverlauf_unique_id (UNIQUE_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
-- An older database: an empty id gets a UUID, of rows with one id the newest stays, then the key.
UPDATE einsatzverlauf SET UNIQUE_ID = CAST(UUID() AS CHAR(36)) WHERE UNIQUE_ID = '';
DELETE a FROM einsatzverlauf a INNER JOIN einsatzverlauf b ON b.UNIQUE_ID = a.UNIQUE_ID AND b.ID > a.ID;
ALTER TABLE einsatzverlauf ADD UNIQUE KEY IF NOT EXISTS uq_einsatzverlauf_unique_id (UNIQUE_ID);
DROP INDEX IF EXISTS ix_einsatzverlauf_unique_id ON einsatzverlauf;

-- Measures of an incident (sealed like the journal over ADD_TIME, ADD_USER, the word and EINTRAG).
CREATE TABLE IF NOT EXISTS massnahmen (
  ID INT NOT NULL AUTO_INCREMENT,
  EINSATZNUMMER INT NOT NULL,
  UNIQUE_ID VARCHAR(64) NULL DEFAULT (UUID()),
  ADD_TIME DATETIME NULL DEFAULT CURRENT_TIMESTAMP,
  ADD_USER VARCHAR(50) NULL,
  EINTRAG TEXT NULL,
  TYP VARCHAR(50) NULL,
  STATUS VARCHAR(50) NULL,
  CHECKSUM CHAR(64) NULL,
  INTERN INT NULL DEFAULT 0,
  VYXCSRVID INT NULL,
  VYXCID INT NULL,
  VYXCUSER VARCHAR(50) NULL,
  PRIMARY KEY (ID),
  KEY ix_massnahmen_enr (EINSATZNUMMER),
  UNIQUE KEY uq_massnahmen_unique_id (UNIQUE_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
-- An older database: an empty id gets a UUID, of rows with one id the newest stays, then the key.
UPDATE massnahmen SET UNIQUE_ID = CAST(UUID() AS CHAR(36)) WHERE UNIQUE_ID = '';
DELETE a FROM massnahmen a INNER JOIN massnahmen b ON b.UNIQUE_ID = a.UNIQUE_ID AND b.ID > a.ID;
ALTER TABLE massnahmen ADD UNIQUE KEY IF NOT EXISTS uq_massnahmen_unique_id (UNIQUE_ID);
DROP INDEX IF EXISTS ix_massnahmen_unique_id ON massnahmen;

-- Feedback reports of an incident (reporter at most 30, reporting way at most 20 characters), sealed
-- like the journal over ADD_TIME, ADD_USER, the word and MELDUNG.
CREATE TABLE IF NOT EXISTS rueckmeldungen (
  ID INT NOT NULL AUTO_INCREMENT,
  EINSATZNUMMER INT NOT NULL,
  UNIQUE_ID VARCHAR(64) NULL DEFAULT (UUID()),
  ADD_TIME DATETIME NULL DEFAULT CURRENT_TIMESTAMP,
  ADD_USER VARCHAR(50) NULL,
  MELDENDER VARCHAR(30) NULL,
  MELDEWEG VARCHAR(20) NULL,
  MELDUNG TEXT NULL,
  CHECKSUM CHAR(64) NULL,
  INTERN INT NULL DEFAULT 0,
  VYXCSRVID INT NULL,
  VYXCID INT NULL,
  VYXCUSER VARCHAR(50) NULL,
  PRIMARY KEY (ID),
  KEY ix_rueckmeldungen_enr (EINSATZNUMMER),
  UNIQUE KEY uq_rueckmeldungen_unique_id (UNIQUE_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
-- An older database: an empty id gets a UUID, of rows with one id the newest stays, then the key.
UPDATE rueckmeldungen SET UNIQUE_ID = CAST(UUID() AS CHAR(36)) WHERE UNIQUE_ID = '';
DELETE a FROM rueckmeldungen a INNER JOIN rueckmeldungen b ON b.UNIQUE_ID = a.UNIQUE_ID AND b.ID > a.ID;
ALTER TABLE rueckmeldungen ADD UNIQUE KEY IF NOT EXISTS uq_rueckmeldungen_unique_id (UNIQUE_ID);
DROP INDEX IF EXISTS ix_rueckmeldungen_unique_id ON rueckmeldungen;

-- Photos of an incident as JPEG (upright, at most 2000 px), with position.
CREATE TABLE IF NOT EXISTS einsatz_fotos (
  ID INT NOT NULL AUTO_INCREMENT,
  EINSATZNUMMER INT NOT NULL,
  UNIQUE_ID VARCHAR(64) NULL DEFAULT (UUID()),
  FILENAME VARCHAR(255) NULL,
  ADD_USER VARCHAR(50) NULL,
  ADD_TIMESTAMP DATETIME NULL DEFAULT CURRENT_TIMESTAMP,
  JPG LONGBLOB NULL,
  KOORDX DOUBLE NULL,
  KOORDY DOUBLE NULL,
  PRIMARY KEY (ID),
  KEY ix_einsatz_fotos_enr (EINSATZNUMMER),
  UNIQUE KEY uq_einsatz_fotos_unique_id (UNIQUE_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
-- An older database: an empty id gets a UUID, of rows with one id the newest stays, then the key.
UPDATE einsatz_fotos SET UNIQUE_ID = CAST(UUID() AS CHAR(36)) WHERE UNIQUE_ID = '';
DELETE a FROM einsatz_fotos a INNER JOIN einsatz_fotos b ON b.UNIQUE_ID = a.UNIQUE_ID AND b.ID > a.ID;
ALTER TABLE einsatz_fotos ADD UNIQUE KEY IF NOT EXISTS uq_einsatz_fotos_unique_id (UNIQUE_ID);
DROP INDEX IF EXISTS ix_einsatz_fotos_unique_id ON einsatz_fotos;

-- Resources of an incident counted per sector (ABSCHNITT_ID -1: none, negative import markers).
CREATE TABLE IF NOT EXISTS ressourcen_einsatz (
  ID INT NOT NULL AUTO_INCREMENT,
  EINSATZNUMMER INT NOT NULL,
  UNIQUE_ID VARCHAR(64) NULL DEFAULT (UUID()),
  BEZEICHNUNG VARCHAR(200) NULL,
  TYP VARCHAR(100) NULL,
  ANZAHL INT NULL DEFAULT 0,
  ABSCHNITT_ID INT NULL DEFAULT -1,
  LASTCHANGE DATETIME NULL DEFAULT CURRENT_TIMESTAMP,
  VYXCSRVID INT NULL,
  VYXCID INT NULL,
  VYXCUSER VARCHAR(50) NULL,
  PRIMARY KEY (ID),
  KEY ix_ressourcen_einsatz_enr (EINSATZNUMMER, ABSCHNITT_ID),
  UNIQUE KEY uq_ressourcen_einsatz_unique_id (UNIQUE_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
-- The version of a row and who made it (forms refuse a save over a newer change).
ALTER TABLE ressourcen_einsatz ADD COLUMN IF NOT EXISTS LASTCHANGE_USER VARCHAR(20) NULL;
-- An older database: an empty id gets a UUID, of rows with one id the newest stays, then the key.
UPDATE ressourcen_einsatz SET UNIQUE_ID = CAST(UUID() AS CHAR(36)) WHERE UNIQUE_ID = '';
DELETE a FROM ressourcen_einsatz a INNER JOIN ressourcen_einsatz b ON b.UNIQUE_ID = a.UNIQUE_ID AND b.ID > a.ID;
ALTER TABLE ressourcen_einsatz ADD UNIQUE KEY IF NOT EXISTS uq_ressourcen_einsatz_unique_id (UNIQUE_ID);
DROP INDEX IF EXISTS ix_ressourcen_einsatz_unique_id ON ressourcen_einsatz;

-- Damages of an incident's sectors (EA_ID = sector, FRAGLICH 1 = uncertain).
CREATE TABLE IF NOT EXISTS ea_schaeden (
  ID INT NOT NULL AUTO_INCREMENT,
  EINSATZNUMMER INT NOT NULL,
  UNIQUE_ID VARCHAR(64) NULL DEFAULT (UUID()),
  EA_ID INT NULL,
  BESCHREIBUNG VARCHAR(250) NULL,
  ANZAHL INT NULL DEFAULT 1,
  FRAGLICH INT NULL DEFAULT 0,
  TAKTZEICHEN TEXT NULL,
  LASTCHANGE DATETIME NULL DEFAULT CURRENT_TIMESTAMP,
  VYXCSRVID INT NULL,
  VYXCID INT NULL,
  VYXCUSER VARCHAR(50) NULL,
  PRIMARY KEY (ID),
  KEY ix_ea_schaeden_enr (EINSATZNUMMER, EA_ID),
  UNIQUE KEY uq_ea_schaeden_unique_id (UNIQUE_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
-- The version of a row and who made it (forms refuse a save over a newer change).
ALTER TABLE ea_schaeden ADD COLUMN IF NOT EXISTS LASTCHANGE_USER VARCHAR(20) NULL;
-- An older database: an empty id gets a UUID, of rows with one id the newest stays, then the key.
UPDATE ea_schaeden SET UNIQUE_ID = CAST(UUID() AS CHAR(36)) WHERE UNIQUE_ID = '';
DELETE a FROM ea_schaeden a INNER JOIN ea_schaeden b ON b.UNIQUE_ID = a.UNIQUE_ID AND b.ID > a.ID;
ALTER TABLE ea_schaeden ADD UNIQUE KEY IF NOT EXISTS uq_ea_schaeden_unique_id (UNIQUE_ID);
DROP INDEX IF EXISTS ix_ea_schaeden_unique_id ON ea_schaeden;

-- Units and vehicles, keyed by call sign (no ID column: statements join it with tables that have
-- one and name ID unqualified). EINSATZ = deployed on, EINSATZNUMMER = assigned to.
-- ABSCHNITT holds the sector id of the incident (text: also "-1" and import markers such as 57_12),
-- ABSCHNITT_ID is the node of the sector-management tree.
CREATE TABLE IF NOT EXISTS einsatzmittel (
  RUFNAME VARCHAR(30) NOT NULL,
  STATUS INT NULL,
  ZEITSTEMPEL DATETIME NULL,
  EINSATZ INT NULL,
  EINSATZNUMMER INT NULL,
  BESATZUNG_0 INT NULL DEFAULT 0,
  BESATZUNG_1 INT NULL DEFAULT 0,
  BESATZUNG_2 INT NULL DEFAULT 0,
  BESATZUNG_3 INT NULL DEFAULT 0,
  BESATZUNG_GES INT NULL DEFAULT 0,
  BESATZUNG_PA INT NULL DEFAULT 0,
  PERSONAL TEXT NULL,
  ABSCHNITT VARCHAR(50) NULL,
  ABSCHNITT_ID INT NULL,
  AUFTRAG VARCHAR(1000) NULL,
  VORDISPONIERT VARCHAR(50) NULL,
  ABSCHNITTZEITSTEMPEL DATETIME NULL,
  S6_GRUND VARCHAR(250) NULL,
  S6_TIME DATETIME NULL,
  FREMDFAHRZEUG INT NULL DEFAULT 0,
  TYP VARCHAR(20) NULL,
  STANDORT VARCHAR(100) NULL,
  WACHE VARCHAR(100) NULL,
  ZUSATZ VARCHAR(250) NULL,
  FMSKENNUNG VARCHAR(8) NULL,
  TAKTZEICHEN TEXT NULL,
  KOORDX DOUBLE NULL,
  KOORDY DOUBLE NULL,
  LASTGEOPOS DATETIME NULL,
  LASTGEOUSER VARCHAR(50) NULL,
  GPS_HEIGHT DOUBLE NULL,
  GPS_HEADING DOUBLE NULL,
  GPS_SPEED DOUBLE NULL,
  PRIMARY KEY (RUFNAME),
  KEY ix_einsatzmittel_einsatz (EINSATZ),
  KEY ix_einsatzmittel_einsatznummer (EINSATZNUMMER),
  KEY ix_einsatzmittel_zeitstempel (ZEITSTEMPEL)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
-- The version of a row and who made it (forms refuse a save over a newer change).
ALTER TABLE einsatzmittel ADD COLUMN IF NOT EXISTS LASTCHANGE DATETIME NULL DEFAULT CURRENT_TIMESTAMP;
ALTER TABLE einsatzmittel ADD COLUMN IF NOT EXISTS LASTCHANGE_USER VARCHAR(20) NULL;

-- Assignments of units to incidents with the time stamps of the status order.
-- AKTIV defaults to 1 (the dispatch insert does not set it), STATUSn_CHECKSUM = SHA2 of stamp, digit, mark.
CREATE TABLE IF NOT EXISTS em_einsaetze (
  ID INT NOT NULL AUTO_INCREMENT,
  RUFNAME VARCHAR(30) NOT NULL,
  EINSATZNUMMER INT NULL,
  AKTIV INT NOT NULL DEFAULT 1,
  DISPONIERT DATETIME NULL DEFAULT CURRENT_TIMESTAMP,
  STATUS1 DATETIME NULL,
  STATUS2 DATETIME NULL,
  STATUS3 DATETIME NULL,
  STATUS4 DATETIME NULL,
  STATUS5 DATETIME NULL,
  STATUS6 DATETIME NULL,
  STATUS1_MANUELL INT NULL,
  STATUS2_MANUELL INT NULL,
  STATUS3_MANUELL INT NULL,
  STATUS4_MANUELL INT NULL,
  STATUS5_MANUELL INT NULL,
  STATUS6_MANUELL INT NULL,
  STATUS1_CHECKSUM CHAR(64) NULL,
  STATUS2_CHECKSUM CHAR(64) NULL,
  STATUS3_CHECKSUM CHAR(64) NULL,
  STATUS4_CHECKSUM CHAR(64) NULL,
  STATUS5_CHECKSUM CHAR(64) NULL,
  STATUS6_CHECKSUM CHAR(64) NULL,
  BESATZUNG_0 INT NULL DEFAULT 0,
  BESATZUNG_1 INT NULL DEFAULT 0,
  BESATZUNG_2 INT NULL DEFAULT 0,
  BESATZUNG_3 INT NULL DEFAULT 0,
  BESATZUNG_GES INT NULL DEFAULT 0,
  BESATZUNG_PA INT NULL DEFAULT 0,
  PERSONAL TEXT NULL,
  PRIMARY KEY (ID),
  KEY ix_em_einsaetze_rufname (RUFNAME, AKTIV),
  KEY ix_em_einsaetze_enr (EINSATZNUMMER, AKTIV)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Unit history (status changes, dispatches, radio traffic).
CREATE TABLE IF NOT EXISTS history (
  ID INT NOT NULL AUTO_INCREMENT,
  RUFNAME VARCHAR(45) NULL,
  MELDUNG VARCHAR(100) NULL,
  MELDUNG_KURZ VARCHAR(20) NULL,
  KANAL VARCHAR(20) NULL,
  RICHTUNG INT NULL,
  TELEGRAMM_TYP INT NULL,
  TELEGRAMM_DATA VARCHAR(100) NULL,
  ZEITSTEMPEL DATETIME NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (ID),
  KEY ix_history_rufname (RUFNAME, ZEITSTEMPEL)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Work queue shared with the incident server and its interface programs
-- (web tasks ALARM=0/ANST_ID=-10, alarm tasks, standard tasks, language-model requests).
CREATE TABLE IF NOT EXISTS aufgaben (
  ID INT NOT NULL AUTO_INCREMENT,
  EINSATZNUMMER INT NULL,
  RUFNAME VARCHAR(30) NULL,
  ALARM INT NOT NULL DEFAULT 0,
  TEXT VARCHAR(500) NULL,
  ANST_ID INT NULL,
  WERT MEDIUMTEXT NULL,
  DATEN VARCHAR(255) NULL,
  AUFGABEN_ID INT NULL,
  ADD_TIME DATETIME NULL DEFAULT CURRENT_TIMESTAMP,
  ADD_USER VARCHAR(50) NULL,
  FREE INT NULL,
  FREE_TIME DATETIME NULL,
  FREE_USER VARCHAR(50) NULL,
  CLOSE_TIME DATETIME NULL,
  CLOSE_USER VARCHAR(50) NULL,
  RESULT INT NULL,
  QUITTUNG_TIME DATETIME NULL,
  QUITTUNG_USER VARCHAR(50) NULL,
  PRIMARY KEY (ID),
  KEY ix_aufgaben_enr (EINSATZNUMMER),
  KEY ix_aufgaben_rufname (RUFNAME, EINSATZNUMMER),
  KEY ix_aufgaben_anst (ANST_ID, FREE)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Standard tasks of a unit, set off when it is dispatched (AUTOADD and in_status compared as text).
CREATE TABLE IF NOT EXISTS standard_aufgaben (
  ID INT NOT NULL AUTO_INCREMENT,
  NAME VARCHAR(500) NULL,
  ANSTEUERUNG_ID INT NULL,
  DATEN TEXT NULL,
  SQL_FILTER TEXT NULL,
  AUTOADD VARCHAR(5) NULL,
  RUFNAME VARCHAR(30) NULL,
  IN_STATUS VARCHAR(20) NULL,
  PRIMARY KEY (ID),
  KEY ix_standard_aufgaben_rufname (RUFNAME)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Hand-over of incidents to VYXconnect (TYP 2 sent, 3 sent for processing).
CREATE TABLE IF NOT EXISTS vyxc_einsaetze (
  ID INT NOT NULL AUTO_INCREMENT,
  EINSATZNUMMER INT NOT NULL,
  TARGET_USER VARCHAR(100) NULL,
  TYP INT NULL,
  LASTCHANGE DATETIME NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (ID),
  KEY ix_vyxc_einsaetze_enr (EINSATZNUMMER)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Dashboards (PROTECTED 1 = only administrators change it) ...
CREATE TABLE IF NOT EXISTS vyxweb_dashboards (
  ID INT NOT NULL AUTO_INCREMENT,
  BEZEICHNUNG VARCHAR(100) NULL,
  PROTECTED INT NULL DEFAULT 0,
  ADD_USER VARCHAR(50) NULL,
  PRIMARY KEY (ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- ... their cards, ordered by POS ...
CREATE TABLE IF NOT EXISTS vyxweb_dashboard_elements (
  ID INT NOT NULL AUTO_INCREMENT,
  DASHBOARD_ID INT NOT NULL,
  TEMPLATE_ID INT NOT NULL,
  POS INT NOT NULL DEFAULT 0,
  PRIMARY KEY (ID),
  KEY ix_dashboard_elements (DASHBOARD_ID, POS)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- ... and the card templates (HTML may hold SQL tags and :einsatznummer).
CREATE TABLE IF NOT EXISTS vyxweb_dashboard_templates (
  ID INT NOT NULL AUTO_INCREMENT,
  TITLE VARCHAR(200) NULL,
  HEIGHT INT NOT NULL DEFAULT 1,
  WIDTH INT NOT NULL DEFAULT 1,
  EINSATZBEZUG INT NOT NULL DEFAULT 0,
  SHOWINFO INT NOT NULL DEFAULT 0,
  HTML MEDIUMTEXT NULL,
  PRIMARY KEY (ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- ============================================================================
-- Master data shared with the incident server (only the columns the server uses,
-- the full column sets belong to the incident server's schema)
-- ============================================================================

-- Street directory (postal code and coordinates of a street).
CREATE TABLE IF NOT EXISTS strassen (
  ID INT NOT NULL AUTO_INCREMENT,
  ORT VARCHAR(150) NULL,
  ORTSTEIL VARCHAR(100) NULL,
  STRASSE VARCHAR(150) NULL,
  PLZ VARCHAR(10) NULL,
  KOORDX DOUBLE NULL,
  KOORDY DOUBLE NULL,
  PRIMARY KEY (ID),
  KEY ix_strassen (ORT, ORTSTEIL, STRASSE)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Object directory.
CREATE TABLE IF NOT EXISTS objekte (
  ID INT NOT NULL AUTO_INCREMENT,
  OBJEKT VARCHAR(150) NULL,
  OBJEKTTYP VARCHAR(100) NULL,
  ORT VARCHAR(150) NULL,
  ORTSTEIL VARCHAR(100) NULL,
  STRASSE VARCHAR(150) NULL,
  HAUSNUMMER VARCHAR(20) NULL,
  HINWEIS TEXT NULL,
  KOORDX DOUBLE NULL,
  KOORDY DOUBLE NULL,
  PRIMARY KEY (ID),
  KEY ix_objekte (ORT, ORTSTEIL, STRASSE, OBJEKT)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Contacts of an object.
CREATE TABLE IF NOT EXISTS objekt_kontakte (
  ID INT NOT NULL AUTO_INCREMENT,
  OBJEKT_ID INT NULL,
  KONTAKT_ID INT NULL,
  BEMERKUNG TEXT NULL,
  PRIMARY KEY (ID),
  KEY ix_objekt_kontakte_objekt (OBJEKT_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Tasks attached to an object.
CREATE TABLE IF NOT EXISTS objektaufgaben (
  ID INT NOT NULL AUTO_INCREMENT,
  OBJEKT_ID INT NULL,
  TEXT VARCHAR(500) NULL,
  ANSTEUERUNG_ID INT NULL,
  DATEN TEXT NULL,
  PRIMARY KEY (ID),
  KEY ix_objektaufgaben_objekt (OBJEKT_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Keywords with incident kind, plain text, special-signal flag and the storm-mode exemption.
CREATE TABLE IF NOT EXISTS stichworte (
  ID INT NOT NULL AUTO_INCREMENT,
  EINSATZART VARCHAR(50) NULL,
  STICHWORT VARCHAR(50) NULL,
  STICHWORT_KLARTEXT VARCHAR(100) NULL,
  SONDERSIGNAL INT NULL DEFAULT 0,
  NOUNWETTER INT NULL DEFAULT 0,
  PRIMARY KEY (ID),
  KEY ix_stichworte (EINSATZART, STICHWORT)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Report patterns (master data of the incident server).
CREATE TABLE IF NOT EXISTS meldebilder (
  ID INT NOT NULL AUTO_INCREMENT,
  BEZEICHNUNG VARCHAR(200) NULL,
  STICHWORT VARCHAR(50) NULL,
  EINSATZART VARCHAR(50) NULL,
  PRIMARY KEY (ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Contacts (wiki embeds "kontakt"/"kontakte").
CREATE TABLE IF NOT EXISTS kontakte (
  ID INT NOT NULL AUTO_INCREMENT,
  NAME VARCHAR(200) NULL,
  FUNKTION VARCHAR(200) NULL,
  ADRESSE VARCHAR(500) NULL,
  TELEFON_1 VARCHAR(50) NULL,
  TELEFON_2 VARCHAR(50) NULL,
  TELEFON_MOBIL VARCHAR(50) NULL,
  FAX VARCHAR(50) NULL,
  EMAIL VARCHAR(200) NULL,
  BEMERKUNG TEXT NULL,
  PRIMARY KEY (ID),
  KEY ix_kontakte_name (NAME)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Equipment (wiki embed "ausruestung").
CREATE TABLE IF NOT EXISTS ausruestung (
  ID INT NOT NULL AUTO_INCREMENT,
  BEZEICHNUNG VARCHAR(200) NULL,
  KATEGORIE VARCHAR(100) NULL,
  ANZAHL INT NULL,
  EINHEIT VARCHAR(50) NULL,
  STANDORT VARCHAR(100) NULL,
  RUFNAME VARCHAR(30) NULL,
  BEMERKUNGEN TEXT NULL,
  PRIMARY KEY (ID),
  KEY ix_ausruestung_kategorie (KATEGORIE)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Hydrants.
CREATE TABLE IF NOT EXISTS hydranten (
  ID INT NOT NULL AUTO_INCREMENT,
  BEZEICHNUNG VARCHAR(200) NULL,
  TYP VARCHAR(50) NULL,
  ORT VARCHAR(150) NULL,
  STRASSE VARCHAR(150) NULL,
  KOORDX DOUBLE NULL,
  KOORDY DOUBLE NULL,
  PRIMARY KEY (ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Stations (Wachen).
CREATE TABLE IF NOT EXISTS wachen (
  ID INT NOT NULL AUTO_INCREMENT,
  BEZEICHNUNG VARCHAR(200) NULL,
  ORT VARCHAR(150) NULL,
  STRASSE VARCHAR(150) NULL,
  HAUSNUMMER VARCHAR(20) NULL,
  KOORDX DOUBLE NULL,
  KOORDY DOUBLE NULL,
  PRIMARY KEY (ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Unit boards (tableaus) and their units.
CREATE TABLE IF NOT EXISTS tableaus (
  ID INT NOT NULL AUTO_INCREMENT,
  BEZEICHNUNG VARCHAR(200) NULL,
  POS INT NULL,
  PRIMARY KEY (ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS tableaus_em (
  ID INT NOT NULL AUTO_INCREMENT,
  TABLEAU_ID INT NULL,
  RUFNAME VARCHAR(30) NULL,
  POS INT NULL,
  PRIMARY KEY (ID),
  KEY ix_tableaus_em (TABLEAU_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Quick links of the browser application.
CREATE TABLE IF NOT EXISTS quicklinks (
  ID INT NOT NULL AUTO_INCREMENT,
  BEZEICHNUNG VARCHAR(200) NULL,
  URL VARCHAR(1000) NULL,
  POS INT NULL,
  PRIMARY KEY (ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- TETRA radio terminals (PRIMAER = primary radio of the unit, FAVORIT_SDS = receives SDS copies,
-- TYPE = terminal kind 0..7).
CREATE TABLE IF NOT EXISTS tetra_endgeraete (
  ID INT NOT NULL AUTO_INCREMENT,
  ISSI VARCHAR(20) NULL,
  RUFNAME VARCHAR(45) NULL,
  RUFNAME_ADDON VARCHAR(50) NULL,
  TYPE INT NULL,
  HELFERID INT NULL,
  PRIMAER INT NOT NULL DEFAULT 0,
  FAVORIT_SDS INT NOT NULL DEFAULT 0,
  PRIMARY KEY (ID),
  KEY ix_tetra_endgeraete_issi (ISSI),
  KEY ix_tetra_endgeraete_rufname (RUFNAME)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- TETRA talk groups.
CREATE TABLE IF NOT EXISTS tetra_gruppen (
  ID INT NOT NULL AUTO_INCREMENT,
  GSSI BIGINT NULL,
  NAME VARCHAR(100) NULL,
  PRIMARY KEY (ID),
  KEY ix_tetra_gruppen_gssi (GSSI)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Radio circles (analog radio).
CREATE TABLE IF NOT EXISTS funk_funkkreise (
  ID INT NOT NULL AUTO_INCREMENT,
  FUNKKREISID INT NOT NULL,
  BEZEICHNUNG VARCHAR(100) NULL,
  PRIMARY KEY (ID),
  KEY ix_funk_funkkreise (FUNKKREISID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Analog alarm codes with their plain texts.
CREATE TABLE IF NOT EXISTS funk_alarmkodierung (
  ID INT NOT NULL AUTO_INCREMENT,
  KANAL INT NULL,
  KODIERUNG VARCHAR(50) NULL,
  KLARTEXT VARCHAR(200) NULL,
  PRIMARY KEY (ID),
  KEY ix_funk_alarmkodierung (KANAL, KODIERUNG)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- ============================================================================
-- Situations (Lagen) and their messages
-- ============================================================================

-- Situations. AKTIV 1 open, 0 closed (-1 stored when a sync record lacks it), UNIQUE_ID unique.
CREATE TABLE IF NOT EXISTS lf_lagen (
  ID INT NOT NULL AUTO_INCREMENT,
  UNIQUE_ID VARCHAR(64) NULL DEFAULT (UUID()),
  NAME VARCHAR(200) NULL,
  ORT VARCHAR(150) NULL,
  DAUERLAGE INT NULL DEFAULT 0,
  ALLFUNKTIONS INT NULL DEFAULT 1,
  AKTIV INT NOT NULL DEFAULT 1,
  ADD_TIME DATETIME NULL DEFAULT CURRENT_TIMESTAMP,
  ADD_USER VARCHAR(50) NULL,
  LASTCHANGE DATETIME NULL DEFAULT CURRENT_TIMESTAMP,
  LASTCHANGE_USER VARCHAR(20) NULL,
  NACHRICHTEN_ZAEHLER INT NULL,
  PRIMARY KEY (ID),
  UNIQUE KEY uq_lf_lagen_unique_id (UNIQUE_ID),
  KEY ix_lf_lagen_aktiv (AKTIV)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
-- NACHRICHTEN_ZAEHLER: the highest message number given in the situation; each numbering reads and writes
-- it in its own transaction, so two numberings of one situation on two cluster nodes fail certification
-- instead of giving one number twice.
ALTER TABLE lf_lagen ADD COLUMN IF NOT EXISTS NACHRICHTEN_ZAEHLER INT NULL;

-- Staff functions admitted to a situation.
CREATE TABLE IF NOT EXISTS lf_funktionen_lage (
  ID INT NOT NULL AUTO_INCREMENT,
  LAGE INT NOT NULL,
  FUNKTION VARCHAR(24) NOT NULL,
  AKTIV INT NOT NULL DEFAULT 1,
  PRIMARY KEY (ID),
  KEY ix_lf_funktionen_lage (LAGE, FUNKTION)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Incidents grouped under a situation (at most one situation per incident).
CREATE TABLE IF NOT EXISTS lf_einsaetze (
  ID INT NOT NULL AUTO_INCREMENT,
  EINSATZNUMMER INT NOT NULL,
  LFID INT NOT NULL,
  PRIMARY KEY (ID),
  UNIQUE KEY uq_lf_einsaetze_enr (EINSATZNUMMER),
  KEY ix_lf_einsaetze_lfid (LFID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Messages of a situation. NUMMER runs per situation (set by the writer), CHECKSUM computed in
-- the INSERT, SYNC_STATUS 0 = not yet handed to the sync, 1 = handed over or taken from the sync.
CREATE TABLE IF NOT EXISTS lf_nachrichten (
  ID INT NOT NULL AUTO_INCREMENT,
  UNIQUE_ID VARCHAR(64) NULL DEFAULT (UUID()),
  LAGE INT NOT NULL,
  NUMMER INT NULL,
  BETREFF VARCHAR(500) NULL,
  VORRANG VARCHAR(50) NULL,
  VON VARCHAR(250) NULL,
  AN VARCHAR(1000) NULL,
  ART VARCHAR(50) NULL,
  INHALT MEDIUMTEXT NULL,
  BEZUG INT NULL,
  ERSTBEZUG INT NULL,
  AUFTRAG INT NOT NULL DEFAULT 0,
  ANLAGE INT NOT NULL DEFAULT 0,
  ALLGEMEIN INT NULL DEFAULT 0,
  ADD_USER VARCHAR(50) NULL,
  ADD_FUNKTION VARCHAR(250) NULL,
  ADD_TIME DATETIME NULL DEFAULT CURRENT_TIMESTAMP,
  CHECKSUM CHAR(64) NULL,
  SYNC_STATUS INT NULL DEFAULT 0,
  PRIMARY KEY (ID),
  UNIQUE KEY uq_lf_nachrichten_unique_id (UNIQUE_ID),
  KEY ix_lf_nachrichten_lage (LAGE, NUMMER),
  KEY ix_lf_nachrichten_sync (LAGE, SYNC_STATUS)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Recipients of a message (TYP E recipient, I information) with their processing status.
CREATE TABLE IF NOT EXISTS lf_nachrichten_empf (
  ID INT NOT NULL AUTO_INCREMENT,
  LAGE INT NULL,
  NACHRICHT INT NOT NULL,
  TYP VARCHAR(1) NOT NULL DEFAULT 'E',
  EMPFAENGER VARCHAR(250) NOT NULL,
  STATUS VARCHAR(50) NULL DEFAULT 'Ungelesen',
  GELESEN_TIME DATETIME NULL,
  GELESEN_USER VARCHAR(50) NULL,
  INPROGRESS_TIME DATETIME NULL,
  INPROGRESS_USER VARCHAR(50) NULL,
  ERLEDIGT_TIME DATETIME NULL,
  ERLEDIGT_USER VARCHAR(50) NULL,
  SYNC_STATUS INT NULL,
  PRIMARY KEY (ID),
  KEY ix_lf_nachrichten_empf_nachricht (NACHRICHT),
  KEY ix_lf_nachrichten_empf_lage (LAGE, EMPFAENGER)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- History of status changes of message recipients.
CREATE TABLE IF NOT EXISTS lf_nachrichten_verlauf_empf (
  ID INT NOT NULL AUTO_INCREMENT,
  LAGE INT NULL,
  NACHRICHT INT NOT NULL,
  EMPFAENGER VARCHAR(250) NULL,
  STATUS VARCHAR(50) NULL,
  ADD_TIME TIMESTAMP NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (ID),
  KEY ix_lf_nachrichten_verlauf_empf (NACHRICHT)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Tags of a message.
CREATE TABLE IF NOT EXISTS lf_nachrichten_tags (
  ID INT NOT NULL AUTO_INCREMENT,
  LAGE INT NULL,
  NACHRICHT INT NOT NULL,
  TAG VARCHAR(100) NOT NULL,
  ADD_USER VARCHAR(50) NULL,
  ADD_TIME TIMESTAMP NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (ID),
  KEY ix_lf_nachrichten_tags (NACHRICHT, LAGE, TAG)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Attachments of a message (full path of the stored file).
CREATE TABLE IF NOT EXISTS lf_nachrichten_anlagen (
  ID INT NOT NULL AUTO_INCREMENT,
  LAGE INT NULL,
  NACHRICHT INT NOT NULL,
  FILENAME VARCHAR(255) NULL,
  PFAD VARCHAR(1000) NULL,
  PRIMARY KEY (ID),
  KEY ix_lf_nachrichten_anlagen (NACHRICHT)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- A situation's messages in id order (the sync export after a last id, the count that numbers a message).
CREATE INDEX IF NOT EXISTS ix_lf_nachrichten_lage_id ON lf_nachrichten (LAGE, ID);

-- Journal entry types (AUFTRAG "1": entries of this type are orders).
CREATE TABLE IF NOT EXISTS etb_typen (
  ID INT NOT NULL AUTO_INCREMENT,
  TYP VARCHAR(100) NOT NULL,
  AUFTRAG INT NOT NULL DEFAULT 0,
  PRIMARY KEY (ID),
  KEY ix_etb_typen_typ (TYP)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- External incoming messages (from other programs and the command sync), UNIQUE_ID unique.
CREATE TABLE IF NOT EXISTS lf_externe_nachrichten (
  ID INT NOT NULL AUTO_INCREMENT,
  UNIQUE_ID VARCHAR(64) NULL DEFAULT (UUID()),
  TYP INT NULL,
  ADD_SOURCE VARCHAR(50) NULL,
  ADD_TIME DATETIME NULL DEFAULT CURRENT_TIMESTAMP,
  ABSENDER_KENNUNG VARCHAR(100) NULL,
  ABSENDER_KLARTEXT VARCHAR(250) NULL,
  BETREFF VARCHAR(500) NULL,
  INHALT MEDIUMTEXT NULL,
  ART VARCHAR(50) NULL,
  BEZUG_UNIQUE_ID VARCHAR(64) NULL,
  VORRANG VARCHAR(50) NULL,
  VON VARCHAR(250) NULL,
  AN VARCHAR(1000) NULL,
  LAGE INT NULL,
  ARCHIVIERT INT NOT NULL DEFAULT 0,
  CLOSE_TIMESTAMP DATETIME NULL,
  CLOSE_USER VARCHAR(50) NULL,
  CLOSE_FUNKTION VARCHAR(250) NULL,
  PRIMARY KEY (ID),
  UNIQUE KEY uq_lf_externe_nachrichten_unique_id (UNIQUE_ID),
  KEY ix_lf_externe_nachrichten_lage (LAGE, ARCHIVIERT)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Attachments of external messages.
CREATE TABLE IF NOT EXISTS lf_externe_nachrichten_anlagen (
  ID INT NOT NULL AUTO_INCREMENT,
  EXTERNE_NACHRICHT_ID INT NOT NULL,
  FILENAME VARCHAR(255) NULL,
  PFAD VARCHAR(1000) NULL,
  PRIMARY KEY (ID),
  KEY ix_lf_externe_nachrichten_anlagen (EXTERNE_NACHRICHT_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- ============================================================================
-- API, command sync and language-model hand-over
-- ============================================================================

-- Notices sent to API v1 clients by role ("*" for all), read back by /api/getdelupdates.
CREATE TABLE IF NOT EXISTS api_telegramm_logger (
  ID BIGINT NOT NULL AUTO_INCREMENT,
  Telegramm TEXT NULL,
  Typ VARCHAR(50) NULL,
  Art VARCHAR(50) NULL,
  Benutzerrolle VARCHAR(150) NULL,
  ADD_TIMESTAMP TIMESTAMP NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (ID),
  KEY ix_api_telegramm_logger_rolle (Benutzerrolle, ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
-- The daily clean-up deletes notices older than 30 days by their time.
CREATE INDEX IF NOT EXISTS ix_api_telegramm_logger_add ON api_telegramm_logger (ADD_TIMESTAMP);

-- Release matrix of situations to command-sync systems, one row per (LAGE, SYNC_BENUTZER).
-- The command-kind columns default to 0 (a new row written by the sync gets the defaults).
CREATE TABLE IF NOT EXISTS lf_sync_lage (
  ID INT NOT NULL AUTO_INCREMENT,
  LAGE INT NOT NULL,
  SYNC_BENUTZER VARCHAR(100) NOT NULL,
  AKTIV INT NOT NULL DEFAULT 0,
  NUR_GERICHTETE INT NOT NULL DEFAULT 0,
  SCHREIBEN INT NOT NULL DEFAULT 0,
  EMAIL_VERSAND INT NOT NULL DEFAULT 0,
  SICHTEN INT NOT NULL DEFAULT 0,
  EINSATZ_ZUORDNUNG INT NOT NULL DEFAULT 0,
  EDIT_LAGE INT NOT NULL DEFAULT 0,
  CLOSE_LAGE INT NOT NULL DEFAULT 0,
  FREIGABE_LAGE INT NOT NULL DEFAULT 0,
  LASTCHANGE_USER VARCHAR(100) NULL,
  LASTCHANGE TIMESTAMP NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  PRIMARY KEY (ID),
  UNIQUE KEY uq_lf_sync_lage (LAGE, SYNC_BENUTZER),
  KEY ix_lf_sync_lage_benutzer (SYNC_BENUTZER, AKTIV)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Staff functions reported by sync systems per situation, one row per (lage, syncsystem, function).
CREATE TABLE IF NOT EXISTS lf_sync_funktionen (
  id INT NOT NULL AUTO_INCREMENT,
  lage INT NOT NULL,
  syncsystem VARCHAR(100) NOT NULL,
  lokale_funktion VARCHAR(100) NOT NULL,
  aktiv INT NOT NULL DEFAULT 0,
  last_update TIMESTAMP NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (id),
  UNIQUE KEY uq_lf_sync_funktionen (lage, syncsystem, lokale_funktion)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Sync queue: direct messages buffered on the master for a target (Typ 'direkt', target in Data.ZIEL)
-- and a client's outgoing records ('nachricht', 'lage', 'lagefreigabe').
CREATE TABLE IF NOT EXISTS lf_sync_logger (
  ID INT NOT NULL AUTO_INCREMENT,
  Typ VARCHAR(20) NOT NULL,
  Data LONGTEXT NULL,
  Zeitstempel DATETIME NULL DEFAULT CURRENT_TIMESTAMP,
  SchnittstellenID INT NOT NULL DEFAULT 0,
  PRIMARY KEY (ID),
  KEY ix_lf_sync_logger_typ (Typ, SchnittstellenID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- A direct message waits at most once per target: a copy of the same UNIQUE_ID for the same ZIEL is
-- queued again only after the waiting one was acknowledged.
ALTER TABLE lf_sync_logger ADD COLUMN IF NOT EXISTS DIREKT_SCHLUESSEL VARCHAR(700) AS (IF(Typ = 'direkt' AND
  JSON_VALUE(Data, '$.UNIQUE_ID') <> '', JSON_ARRAY(JSON_VALUE(Data, '$.ZIEL'), JSON_VALUE(Data, '$.UNIQUE_ID')),
  NULL)) PERSISTENT;
CREATE UNIQUE INDEX IF NOT EXISTS uq_lf_sync_logger_direkt ON lf_sync_logger (DIREKT_SCHLUESSEL);
-- The target system of a buffered direct message, and whether the copy was handed out to it (only such
-- copies may be acknowledged).
ALTER TABLE lf_sync_logger ADD COLUMN IF NOT EXISTS ZIEL VARCHAR(250) AS (IF(Typ = 'direkt',
  JSON_VALUE(Data, '$.ZIEL'), NULL)) PERSISTENT;
ALTER TABLE lf_sync_logger ADD COLUMN IF NOT EXISTS AUSGEGEBEN TINYINT(1) NOT NULL DEFAULT 0;
CREATE INDEX IF NOT EXISTS ix_lf_sync_logger_ziel ON lf_sync_logger (Typ, ZIEL, ID);

-- Language-model conversations of a user.
CREATE TABLE IF NOT EXISTS llm_conversations (
  ID INT NOT NULL AUTO_INCREMENT,
  BENUTZER VARCHAR(20) NOT NULL,
  TITEL VARCHAR(200) NULL,
  ZEITSTEMPEL TIMESTAMP NULL DEFAULT CURRENT_TIMESTAMP,
  SYSTEM_PROMPT MEDIUMTEXT NULL,
  PRIMARY KEY (ID),
  KEY ix_llm_conversations_benutzer (BENUTZER)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Model calls of a turn or task, written by the language-model interface program
-- (ITERATION 200 = final answer of a task, CONVERSATION_ID is text).
CREATE TABLE IF NOT EXISTS llm_anfragen (
  ID INT NOT NULL AUTO_INCREMENT,
  CONVERSATION_ID VARCHAR(100) NULL,
  TURN_NR INT NULL,
  ITERATION INT NULL,
  PROMPT MEDIUMTEXT NULL,
  ANTWORT MEDIUMTEXT NULL,
  STATUS VARCHAR(50) NULL,
  FINISH_REASON VARCHAR(50) NULL,
  FEHLER TEXT NULL,
  STARTED_AT DATETIME NULL,
  FINISHED_AT DATETIME NULL,
  AUFGABE_ID INT NULL,
  PROMPT_TOKENS INT NULL,
  COMPLETION_TOKENS INT NULL,
  TOTAL_TOKENS INT NULL,
  DURATION_MS INT NULL,
  PRIMARY KEY (ID),
  KEY ix_llm_anfragen_conv (CONVERSATION_ID, TURN_NR),
  KEY ix_llm_anfragen_aufgabe (AUFGABE_ID, ITERATION)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Tools used by the model within one call.
CREATE TABLE IF NOT EXISTS llm_tool_calls (
  ID INT NOT NULL AUTO_INCREMENT,
  ANFRAGE_ID INT NOT NULL,
  TOOL_NAME VARCHAR(100) NULL,
  ARGUMENTS_JSON MEDIUMTEXT NULL,
  RESULT_JSON MEDIUMTEXT NULL,
  RESULT_ROW_COUNT INT NULL,
  DURATION_MS INT NULL,
  STATUS VARCHAR(50) NULL,
  FEHLER TEXT NULL,
  PRIMARY KEY (ID),
  KEY ix_llm_tool_calls_anfrage (ANFRAGE_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- ============================================================================
-- Situation map
-- ============================================================================

-- Map layers: LAGEKARTE 1 user layer, 2 sync layer (other values belong to other programs),
-- ENABLED 0 = deleted softly. SYNC_INTERN must be 0 for layers handed to the API.
CREATE TABLE IF NOT EXISTS map_userlayer (
  LAYERID INT NOT NULL AUTO_INCREMENT,
  LAYERNAME VARCHAR(200) NULL,
  PRIO INT NOT NULL DEFAULT 0,
  ENABLED TINYINT(1) NOT NULL DEFAULT 1,
  LAGEKARTE INT NOT NULL DEFAULT 1,
  ADD_USER VARCHAR(50) NULL,
  ADD_TIMESTAMP DATETIME NULL DEFAULT CURRENT_TIMESTAMP,
  EINSATZNUMMER INT NOT NULL DEFAULT -1,
  DEL_TIMESTAMP DATETIME NULL,
  DEL_USER VARCHAR(50) NULL,
  SYNC_SOURCE VARCHAR(100) NULL,
  SYNC_INTERN INT NOT NULL DEFAULT 0,
  PRIMARY KEY (LAYERID),
  KEY ix_map_userlayer_name (LAYERNAME),
  KEY ix_map_userlayer_enr (EINSATZNUMMER, ENABLED)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Map elements: one vyxmap XML text per row.
CREATE TABLE IF NOT EXISTS map_lagekarte (
  ID INT NOT NULL AUTO_INCREMENT,
  LAYERID INT NOT NULL,
  DATEN LONGTEXT NULL,
  PRIMARY KEY (ID),
  KEY ix_map_lagekarte_layer (LAYERID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
-- The version of a row and who made it (forms refuse a save over a newer change).
ALTER TABLE map_lagekarte ADD COLUMN IF NOT EXISTS LASTCHANGE DATETIME NULL DEFAULT CURRENT_TIMESTAMP;
ALTER TABLE map_lagekarte ADD COLUMN IF NOT EXISTS LASTCHANGE_USER VARCHAR(20) NULL;

-- History snapshots of the map ...
CREATE TABLE IF NOT EXISTS map_lagekartehist (
  id INT NOT NULL AUTO_INCREMENT,
  beschreibung VARCHAR(250) NULL,
  benutzer VARCHAR(50) NULL,
  add_timestamp TIMESTAMP NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- ... one row per layer of a snapshot (layerid -5 units, -8 sectors).
CREATE TABLE IF NOT EXISTS map_lagekartehistdata (
  id INT NOT NULL AUTO_INCREMENT,
  histid INT NOT NULL,
  layerid INT NOT NULL,
  daten LONGTEXT NULL,
  PRIMARY KEY (id),
  KEY ix_map_lagekartehistdata (histid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Tile sources: background maps ...
CREATE TABLE IF NOT EXISTS map_src_maps (
  ID INT NOT NULL AUTO_INCREMENT,
  BEZEICHNUNG VARCHAR(200) NULL,
  CACHE_WEB VARCHAR(1000) NULL,
  ENABLED_WEB TINYINT(1) NOT NULL DEFAULT 0,
  PRIMARY KEY (ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- ... and overlays.
CREATE TABLE IF NOT EXISTS map_src_overlays (
  ID INT NOT NULL AUTO_INCREMENT,
  BEZEICHNUNG VARCHAR(200) NULL,
  CACHE_WEB VARCHAR(1000) NULL,
  ENABLED_WEB TINYINT(1) NOT NULL DEFAULT 0,
  PRIMARY KEY (ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Named tactical symbols (XML symbol description).
CREATE TABLE IF NOT EXISTS map_tz (
  ID INT NOT NULL AUTO_INCREMENT,
  NAME VARCHAR(200) NOT NULL,
  XML TEXT NULL,
  PRIMARY KEY (ID),
  KEY ix_map_tz_name (NAME)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Districts and municipalities with population (scaling of situation-picture values).
CREATE TABLE IF NOT EXISTS map_landkreise (
  ID INT NOT NULL AUTO_INCREMENT,
  NAME VARCHAR(200) NOT NULL,
  EINWOHNERZAHL INT NULL,
  PRIMARY KEY (ID),
  KEY ix_map_landkreise_name (NAME)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS map_gemeinden (
  ID INT NOT NULL AUTO_INCREMENT,
  NAME VARCHAR(200) NOT NULL,
  EINWOHNERZAHL INT NULL,
  LANDKREIS_ID INT NULL,
  PRIMARY KEY (ID),
  KEY ix_map_gemeinden_name (NAME),
  KEY ix_map_gemeinden_landkreis (LANDKREIS_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- ============================================================================
-- Operational modules
-- ============================================================================

-- Sector management tree of the command post (EA, UA, Einsatz, EM, R, S entries, soft close).
CREATE TABLE IF NOT EXISTS abschnittsverwaltung (
  ID INT NOT NULL AUTO_INCREMENT,
  UNIQUE_ID VARCHAR(64) NULL DEFAULT (UUID()),
  TYP VARCHAR(20) NOT NULL,
  BEZEICHNUNG VARCHAR(200) NULL,
  PARENT INT NOT NULL DEFAULT -1,
  AL_RUFNAME VARCHAR(50) NULL,
  AL_NAME VARCHAR(200) NULL,
  AL_KANAL VARCHAR(100) NULL,
  TAKTZEICHEN TEXT NULL,
  VYXWEB_FUNKTION VARCHAR(24) NULL,
  GESPERRT INT NOT NULL DEFAULT 0,
  ITEM_TYP VARCHAR(100) NULL,
  ITEM_ANZAHL INT NULL,
  ITEM_FRAGLICH INT NULL,
  ADD_USER VARCHAR(50) NULL,
  ADD_TIMESTAMP DATETIME NULL DEFAULT CURRENT_TIMESTAMP,
  CLOSE_TIME DATETIME NULL,
  CLOSE_USER VARCHAR(50) NULL,
  LASTCHANGE DATETIME NULL DEFAULT CURRENT_TIMESTAMP,
  LASTCHANGE_USER VARCHAR(50) NULL,
  PRIMARY KEY (ID),
  KEY ix_abschnittsverwaltung_typ (TYP, BEZEICHNUNG, CLOSE_TIME),
  KEY ix_abschnittsverwaltung_funktion (VYXWEB_FUNKTION, CLOSE_TIME),
  KEY ix_abschnittsverwaltung_parent (PARENT)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Casualty collection points (TYP 0) and care stations (TYP 1), active between BEGINN and ENDE.
-- PASSWORT is the point's own login, compared exactly (binary collation).
CREATE TABLE IF NOT EXISTS uhs (
  ID INT NOT NULL AUTO_INCREMENT,
  BEZEICHNUNG VARCHAR(100) NOT NULL,
  TYP INT NOT NULL DEFAULT 0,
  LOGIN VARCHAR(50) NULL,
  PASSWORT VARCHAR(100) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NULL,
  BEGINN DATETIME NULL,
  ENDE DATETIME NULL,
  UHS_ANSICHT VARCHAR(50) NULL,
  ORT VARCHAR(150) NULL,
  ORTSTEIL VARCHAR(100) NULL,
  STRASSE VARCHAR(150) NULL,
  HAUSNUMMER VARCHAR(20) NULL,
  OBJEKTNAME VARCHAR(150) NULL,
  KOORDX DOUBLE NULL,
  KOORDY DOUBLE NULL,
  PRIMARY KEY (ID),
  KEY ix_uhs_bezeichnung (BEZEICHNUNG),
  KEY ix_uhs_login (LOGIN)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Patients: of an incident (mass casualties, EINSATZNUMMER), of a collection point or care
-- station (UHS_NAME). GEBDATUM is text (normalised to "dd.mm.yyyy"). ABSCHNITT_ID may hold
-- negative import markers.
CREATE TABLE IF NOT EXISTS patienten (
  ID INT NOT NULL AUTO_INCREMENT,
  UNIQUE_ID VARCHAR(64) NULL DEFAULT (UUID()),
  EINSATZNUMMER INT NULL,
  ABSCHNITT_ID INT NULL,
  PATNUMMER VARCHAR(50) NULL,
  NAME VARCHAR(100) NULL,
  VORNAME VARCHAR(100) NULL,
  GEBDATUM VARCHAR(50) NULL,
  GESCHLECHT VARCHAR(20) NULL,
  STRASSE VARCHAR(150) NULL,
  HAUSNUMMER VARCHAR(20) NULL,
  PLZ VARCHAR(10) NULL,
  ORT VARCHAR(150) NULL,
  LAND VARCHAR(100) NULL,
  KRANKENKASSE VARCHAR(100) NULL,
  VERSICHERTEN_ID VARCHAR(50) NULL,
  KRANKENKASSE_ID VARCHAR(50) NULL,
  ZIELORT VARCHAR(250) NULL,
  KOMMENTAR TEXT NULL,
  MASSNAHMEN TEXT NULL,
  VERLETZUNG TEXT NULL,
  RMI VARCHAR(10) NULL,
  RMC VARCHAR(10) NULL,
  PAT_ALTER VARCHAR(10) NULL,
  BEH_PRIO VARCHAR(10) NULL,
  SICHTUNGSKATEGORIE VARCHAR(50) NULL,
  EM VARCHAR(30) NULL,
  EM2 VARCHAR(30) NULL,
  TRANSPORTANFORDERUNG VARCHAR(100) NULL,
  TRANSPORTART VARCHAR(50) NULL,
  NOTARZT INT NULL,
  ISOLIERT INT NULL,
  TAGS VARCHAR(1000) NULL,
  UHS_PAT INT NULL DEFAULT 0,
  UHS_NAME VARCHAR(100) NULL,
  UHS_EINGANG DATETIME NULL,
  UHS_AUSGANG DATETIME NULL,
  UHS_VERBLEIB VARCHAR(250) NULL,
  UHS_TRANSPORT INT NULL,
  UHS_ZUWEISUNGUNGSEINSATZ INT NULL,
  UHS_PLATZ VARCHAR(50) NULL,
  UHS_PRIO VARCHAR(50) NULL,
  UHS_DIAGNOSE TEXT NULL,
  UHS_PATNUMMER VARCHAR(50) NULL,
  BEH_HELFER1 VARCHAR(100) NULL,
  BEH_HELFER2 VARCHAR(100) NULL,
  FAMILIENZUORDNUNG VARCHAR(250) NULL,
  ERNAEHRUNG VARCHAR(250) NULL,
  ALLERGIEN VARCHAR(500) NULL,
  ADDTIME DATETIME NULL DEFAULT CURRENT_TIMESTAMP,
  LASTCHANGE DATETIME NULL DEFAULT CURRENT_TIMESTAMP,
  LASTCHANGE_USER VARCHAR(20) NULL,
  VYXCSRVID INT NULL,
  VYXCID INT NULL,
  VYXCUSER VARCHAR(50) NULL,
  PRIMARY KEY (ID),
  KEY ix_patienten_enr (EINSATZNUMMER),
  KEY ix_patienten_uhs (UHS_NAME, UHS_AUSGANG),
  UNIQUE KEY uq_patienten_unique_id (UNIQUE_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
-- An older database: an empty id gets a UUID, of rows with one id the newest stays, then the key.
UPDATE patienten SET UNIQUE_ID = CAST(UUID() AS CHAR(36)) WHERE UNIQUE_ID = '';
DELETE a FROM patienten a INNER JOIN patienten b ON b.UNIQUE_ID = a.UNIQUE_ID AND b.ID > a.ID;
ALTER TABLE patienten ADD UNIQUE KEY IF NOT EXISTS uq_patienten_unique_id (UNIQUE_ID);
DROP INDEX IF EXISTS ix_patienten_unique_id ON patienten;

-- Patient history, one row per event (never changed).
CREATE TABLE IF NOT EXISTS patientenverlauf (
  ID INT NOT NULL AUTO_INCREMENT,
  PATID INT NOT NULL,
  ADD_USER VARCHAR(50) NULL,
  ADD_TIMESTAMP TIMESTAMP NULL DEFAULT CURRENT_TIMESTAMP,
  EINTRAG TEXT NULL,
  TYP VARCHAR(50) NULL,
  WERT_1 VARCHAR(250) NULL,
  WERT_2 VARCHAR(250) NULL,
  PRIMARY KEY (ID),
  KEY ix_patientenverlauf_patid (PATID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Absences of a person at a care station.
CREATE TABLE IF NOT EXISTS betreuungsstelle_abwesenheiten (
  ID INT NOT NULL AUTO_INCREMENT,
  BETROFFENER_ID INT NOT NULL,
  ABWESEND_VON DATETIME NULL,
  ABWESEND_BIS DATETIME NULL,
  BEMERKUNG VARCHAR(500) NULL,
  PRIMARY KEY (ID),
  KEY ix_betreuungsstelle_abwesenheiten (BETROFFENER_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- IVENA mass-casualty id of an incident (at most one row per incident and per MANV id).
CREATE TABLE IF NOT EXISTS ivena_manv (
  id INT NOT NULL AUTO_INCREMENT,
  einsatznummer INT NOT NULL,
  manv_id VARCHAR(100) NOT NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uq_ivena_manv_enr (einsatznummer),
  UNIQUE KEY uq_ivena_manv_manv_id (manv_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Hospital assignment links written by the IVENA interface program.
CREATE TABLE IF NOT EXISTS ivena_patienten (
  id INT NOT NULL AUTO_INCREMENT,
  patient_id INT NOT NULL,
  url VARCHAR(2000) NULL,
  add_timestamp TIMESTAMP NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (id),
  KEY ix_ivena_patienten_patient (patient_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Helpers deployed at an incident (GEBDATUM is a date, exported as yyyy-mm-dd).
CREATE TABLE IF NOT EXISTS helfer (
  ID INT NOT NULL AUTO_INCREMENT,
  UNIQUE_ID VARCHAR(64) NULL DEFAULT (UUID()),
  EINSATZNUMMER INT NOT NULL,
  NAME VARCHAR(100) NULL,
  VORNAME VARCHAR(100) NULL,
  GEBDATUM DATE NULL,
  GESCHLECHT VARCHAR(20) NULL,
  ORGANISATION VARCHAR(200) NULL,
  AUSBILDUNG VARCHAR(250) NULL,
  QUALIFIKATION VARCHAR(250) NULL,
  TAKTQUALIFIKATION VARCHAR(250) NULL,
  SONSTQUALIFIKATION VARCHAR(250) NULL,
  FUNKTION VARCHAR(100) NULL,
  EM VARCHAR(30) NULL,
  BEGINN DATETIME NULL,
  ENDE DATETIME NULL,
  HELFER_ID VARCHAR(50) NULL,
  HELFERAUSWEIS_ID VARCHAR(50) NULL,
  SPRACHEN VARCHAR(250) NULL,
  ERREICHBARKEIT VARCHAR(250) NULL,
  BEMERKUNG TEXT NULL,
  STRASSE VARCHAR(150) NULL,
  HAUSNUMMER VARCHAR(20) NULL,
  PLZ VARCHAR(10) NULL,
  ORT VARCHAR(150) NULL,
  LASTCHANGE DATETIME NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (ID),
  KEY ix_helfer_enr (EINSATZNUMMER),
  UNIQUE KEY uq_helfer_unique_id (UNIQUE_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
-- The version of a row and who made it (forms refuse a save over a newer change).
ALTER TABLE helfer ADD COLUMN IF NOT EXISTS LASTCHANGE_USER VARCHAR(20) NULL;
-- An older database: an empty id gets a UUID, of rows with one id the newest stays, then the key.
UPDATE helfer SET UNIQUE_ID = CAST(UUID() AS CHAR(36)) WHERE UNIQUE_ID = '';
DELETE a FROM helfer a INNER JOIN helfer b ON b.UNIQUE_ID = a.UNIQUE_ID AND b.ID > a.ID;
ALTER TABLE helfer ADD UNIQUE KEY IF NOT EXISTS uq_helfer_unique_id (UNIQUE_ID);
DROP INDEX IF EXISTS ix_helfer_unique_id ON helfer;

-- Registration desk list of volunteer helpers (active while ENDE_ZEIT is empty).
CREATE TABLE IF NOT EXISTS helfer_registrierung (
  ID INT NOT NULL AUTO_INCREMENT,
  NAME VARCHAR(100) NULL,
  VORNAME VARCHAR(100) NULL,
  GEBDATUM DATE NULL,
  STRASSE VARCHAR(150) NULL,
  HAUSNUMMER VARCHAR(20) NULL,
  PLZ VARCHAR(10) NULL,
  ORT VARCHAR(150) NULL,
  GESCHLECHT VARCHAR(20) NULL,
  QUALIFIKATION VARCHAR(250) NULL,
  TAKTQUALIFIKATION VARCHAR(250) NULL,
  SONSTQUALIFIKATION VARCHAR(250) NULL,
  ORGANISATION VARCHAR(200) NULL,
  EINSATZMITTEL VARCHAR(30) NULL,
  FUNKTION VARCHAR(100) NULL,
  BEGINN_ZEIT DATETIME NULL,
  ENDE_ZEIT DATETIME NULL,
  HELFER_ID VARCHAR(50) NULL,
  HELFERAUSWEIS_ID VARCHAR(50) NULL,
  SPRACHEN VARCHAR(250) NULL,
  BEMERKUNGEN TEXT NULL,
  ERREICHBARKEIT VARCHAR(250) NULL,
  PRIMARY KEY (ID),
  KEY ix_helfer_registrierung_ende (ENDE_ZEIT)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Master data of helper persons.
CREATE TABLE IF NOT EXISTS helfer_stammdaten (
  ID INT NOT NULL AUTO_INCREMENT,
  NAME VARCHAR(100) NULL,
  VORNAME VARCHAR(100) NULL,
  GEBDATUM DATE NULL,
  QUALIFIKATION VARCHAR(250) NULL,
  ORGANISATION VARCHAR(200) NULL,
  HELFER_ID VARCHAR(50) NULL,
  TAKTQUALIFIKATION VARCHAR(250) NULL,
  SONSTQUALIFIKATION VARCHAR(250) NULL,
  SPRACHEN VARCHAR(250) NULL,
  BEMERKUNGEN TEXT NULL,
  STRASSE VARCHAR(150) NULL,
  HAUSNUMMER VARCHAR(20) NULL,
  ORT VARCHAR(150) NULL,
  PLZ VARCHAR(10) NULL,
  GESCHLECHT VARCHAR(20) NULL,
  HELFERAUSWEIS_ID VARCHAR(50) NULL,
  PRIMARY KEY (ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Reminders of an incident, a situation or a staff function (open while QUITTUNG_TIMESTAMP is NULL).
CREATE TABLE IF NOT EXISTS erinnerungen (
  ID INT NOT NULL AUTO_INCREMENT,
  ADD_USER VARCHAR(50) NULL,
  ADD_TIMESTAMP DATETIME NULL DEFAULT CURRENT_TIMESTAMP,
  BETREFF VARCHAR(250) NULL,
  TEXT TEXT NULL,
  FAELLIGKEIT DATETIME NULL,
  AKTIVIERUNG_SERVER DATETIME NULL,
  EINSATZNUMMER INT NULL,
  LAGE INT NULL,
  LF_NACHRICHTEN_NUMMER INT NULL,
  FUNKTION VARCHAR(24) NULL,
  QUITTUNG_USER VARCHAR(50) NULL,
  QUITTUNG_TIMESTAMP DATETIME NULL,
  PRIMARY KEY (ID),
  KEY ix_erinnerungen_enr (EINSATZNUMMER, QUITTUNG_TIMESTAMP),
  KEY ix_erinnerungen_lage (LAGE, FUNKTION)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
-- The version of a row and who made it (forms refuse a save over a newer change).
ALTER TABLE erinnerungen ADD COLUMN IF NOT EXISTS LASTCHANGE DATETIME NULL DEFAULT CURRENT_TIMESTAMP;
ALTER TABLE erinnerungen ADD COLUMN IF NOT EXISTS LASTCHANGE_USER VARCHAR(20) NULL;

-- Short situation reports, one row per saved version (FARBTYP NORMAL, SUCCESS, WARNING, ERROR).
CREATE TABLE IF NOT EXISTS kurzlage (
  ID INT NOT NULL AUTO_INCREMENT,
  BENUTZER VARCHAR(50) NULL,
  INHALT TEXT NULL,
  FARBTYP VARCHAR(10) NOT NULL DEFAULT 'NORMAL',
  ADD_TIMESTAMP TIMESTAMP NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Checklists of an incident (closed when CLOSE_TIME is set) ...
CREATE TABLE IF NOT EXISTS checklisten (
  ID INT NOT NULL AUTO_INCREMENT,
  EINSATZNUMMER INT NOT NULL,
  BEZEICHNUNG VARCHAR(200) NULL,
  ADD_USER VARCHAR(50) NULL,
  ADD_TIMESTAMP DATETIME NULL DEFAULT CURRENT_TIMESTAMP,
  CLOSE_TIME DATETIME NULL,
  CLOSE_USER VARCHAR(50) NULL,
  PRIMARY KEY (ID),
  KEY ix_checklisten_enr (EINSATZNUMMER)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- ... their items ...
CREATE TABLE IF NOT EXISTS checklisten_inhalt (
  ID INT NOT NULL AUTO_INCREMENT,
  CHECKLISTEN_ID INT NOT NULL,
  BEZEICHNUNG VARCHAR(500) NULL,
  TYP VARCHAR(20) NULL,
  LINK VARCHAR(1000) NULL,
  NUMMER INT NULL,
  STATUS VARCHAR(50) NULL,
  DONE_USER VARCHAR(50) NULL,
  DONE_TIME DATETIME NULL,
  KOMMENTAR TEXT NULL,
  PRIMARY KEY (ID),
  KEY ix_checklisten_inhalt (CHECKLISTEN_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
-- The version of a row and who made it (forms refuse a save over a newer change).
ALTER TABLE checklisten_inhalt ADD COLUMN IF NOT EXISTS LASTCHANGE DATETIME NULL DEFAULT CURRENT_TIMESTAMP;
ALTER TABLE checklisten_inhalt ADD COLUMN IF NOT EXISTS LASTCHANGE_USER VARCHAR(20) NULL;

-- ... and the items of checklist templates (CHECKLISTEN_ID = the template).
CREATE TABLE IF NOT EXISTS checklisten_eintraege (
  ID INT NOT NULL AUTO_INCREMENT,
  CHECKLISTEN_ID INT NOT NULL,
  TEXT VARCHAR(500) NULL,
  TYP VARCHAR(20) NULL,
  LINK VARCHAR(1000) NULL,
  NUMMER INT NULL,
  PRIMARY KEY (ID),
  KEY ix_checklisten_eintraege (CHECKLISTEN_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- ... and their names (ID = the template's CHECKLISTEN_ID), by which the pages offer them.
CREATE TABLE IF NOT EXISTS checklisten_vorlagen (
  ID INT NOT NULL,
  BEZEICHNUNG VARCHAR(200) NOT NULL,
  PRIMARY KEY (ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Drone missions (one open mission per incident and call sign) ...
CREATE TABLE IF NOT EXISTS drohnen_missionen (
  ID INT NOT NULL AUTO_INCREMENT,
  EINSATZNUMMER INT NOT NULL,
  RUFNAME VARCHAR(30) NOT NULL,
  ADD_USER VARCHAR(50) NULL,
  ADD_TIME DATETIME NULL DEFAULT CURRENT_TIMESTAMP,
  BEZEICHNUNG VARCHAR(200) NULL,
  PILOT VARCHAR(100) NULL,
  ASSISTANT VARCHAR(100) NULL,
  AUFTRAG TEXT NULL,
  NUTZLAST VARCHAR(200) NULL,
  VLOS TINYINT(1) NOT NULL DEFAULT 0,
  BVLOS TINYINT(1) NOT NULL DEFAULT 0,
  EVLOS TINYINT(1) NOT NULL DEFAULT 0,
  BEMERKUNG TEXT NULL,
  CLOSE_USER VARCHAR(50) NULL,
  CLOSE_TIME DATETIME NULL,
  PRIMARY KEY (ID),
  KEY ix_drohnen_missionen (EINSATZNUMMER, RUFNAME, CLOSE_TIME)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
-- The version of a row and who made it (forms refuse a save over a newer change).
ALTER TABLE drohnen_missionen ADD COLUMN IF NOT EXISTS LASTCHANGE DATETIME NULL DEFAULT CURRENT_TIMESTAMP;
ALTER TABLE drohnen_missionen ADD COLUMN IF NOT EXISTS LASTCHANGE_USER VARCHAR(20) NULL;

-- ... and their flights (in the air while ENDE_TIME is empty).
CREATE TABLE IF NOT EXISTS drohnen_fluege (
  ID INT NOT NULL AUTO_INCREMENT,
  mission_ID INT NOT NULL,
  RUFNAME VARCHAR(30) NULL,
  START_TIME DATETIME NULL,
  ENDE_TIME DATETIME NULL,
  PRIMARY KEY (ID),
  KEY ix_drohnen_fluege_mission (mission_ID, ENDE_TIME)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Station duty: events in the station's area (also handed to API clients while current).
CREATE TABLE IF NOT EXISTS ereignisse (
  ID INT NOT NULL AUTO_INCREMENT,
  UNIQUE_ID VARCHAR(64) NULL DEFAULT (UUID()),
  BEZEICHNUNG VARCHAR(200) NULL,
  TEXT TEXT NULL,
  TYP VARCHAR(100) NULL,
  BEGINN DATETIME NULL,
  ENDE DATETIME NULL,
  ORT VARCHAR(150) NULL,
  ORTSTEIL VARCHAR(100) NULL,
  STRASSE VARCHAR(150) NULL,
  HAUSNUMMER VARCHAR(20) NULL,
  OBJEKTNAME VARCHAR(150) NULL,
  KOORDX DOUBLE NULL,
  KOORDY DOUBLE NULL,
  INFO_PFAD VARCHAR(1000) NULL,
  LASTUSER VARCHAR(50) NULL,
  LASTCHANGE DATETIME NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (ID),
  KEY ix_ereignisse_ende (ENDE),
  UNIQUE KEY uq_ereignisse_unique_id (UNIQUE_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
-- An older database: an empty id gets a UUID, of rows with one id the newest stays, then the key.
UPDATE ereignisse SET UNIQUE_ID = CAST(UUID() AS CHAR(36)) WHERE UNIQUE_ID = '';
DELETE a FROM ereignisse a INNER JOIN ereignisse b ON b.UNIQUE_ID = a.UNIQUE_ID AND b.ID > a.ID;
ALTER TABLE ereignisse ADD UNIQUE KEY IF NOT EXISTS uq_ereignisse_unique_id (UNIQUE_ID);
DROP INDEX IF EXISTS ix_ereignisse_unique_id ON ereignisse;

-- Station log book, only appended to, CHECKSUM computed in the INSERT like the journal.
CREATE TABLE IF NOT EXISTS wachbuch (
  ID INT NOT NULL AUTO_INCREMENT,
  BENUTZER VARCHAR(50) NULL,
  EINTRAG TEXT NULL,
  CHECKSUM CHAR(64) NULL,
  ADD_TIMESTAMP TIMESTAMP NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Current duty roster: positions 1 to 200 (rows exist beforehand, see the seed below).
CREATE TABLE IF NOT EXISTS wacheinteilung_aktuell (
  POS INT NOT NULL,
  WERT1 VARCHAR(250) NULL,
  WERT2 VARCHAR(250) NULL,
  PRIMARY KEY (POS)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Wiki pages addressed by category and page name (one row per address).
CREATE TABLE IF NOT EXISTS wiki_eintraege (
  ID INT NOT NULL AUTO_INCREMENT,
  KATEGORIE VARCHAR(100) NOT NULL,
  BEZEICHNUNG VARCHAR(200) NOT NULL,
  WIKI MEDIUMTEXT NULL,
  SYNONYME TEXT NULL,
  SHOWINREPORT INT NOT NULL DEFAULT 0,
  LASTCHANGE TIMESTAMP NULL DEFAULT CURRENT_TIMESTAMP,
  LASTCHANGE_USER VARCHAR(20) NULL,
  PRIMARY KEY (ID),
  UNIQUE KEY uq_wiki_eintraege (KATEGORIE, BEZEICHNUNG)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Settings per user level, module and key (upserted).
CREATE TABLE IF NOT EXISTS vyxweb_userlevel_settings (
  ID INT NOT NULL AUTO_INCREMENT,
  USERLEVEL VARCHAR(50) NOT NULL,
  MODUL VARCHAR(40) NOT NULL,
  SETTING_KEY VARCHAR(60) NOT NULL,
  SETTING_VALUE MEDIUMTEXT NULL,
  PRIMARY KEY (ID),
  UNIQUE KEY uq_vyxweb_userlevel_settings (USERLEVEL, MODUL, SETTING_KEY)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Situation picture: value types with manual entry rule and severity thresholds ...
CREATE TABLE IF NOT EXISTS lagebild_typen (
  ID INT NOT NULL AUTO_INCREMENT,
  KATEGORIE VARCHAR(100) NOT NULL,
  SUBKATEGORIE VARCHAR(100) NOT NULL,
  TYP VARCHAR(100) NOT NULL,
  MANUELL_ERLAUBT INT NOT NULL DEFAULT 0,
  MANUELL_SEVERITY INT NOT NULL DEFAULT 0,
  AUTO_SEVERITY_1 DOUBLE NULL,
  AUTO_SEVERITY_2 DOUBLE NULL,
  AUTO_SEVERITY_3 DOUBLE NULL,
  AUTO_SEVERITY_4 DOUBLE NULL,
  AUTO_SEVERITY_FAKTOR_EWZ DOUBLE NULL,
  PRIMARY KEY (ID),
  UNIQUE KEY uq_lagebild_typen (KATEGORIE, SUBKATEGORIE, TYP)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- ... the recorded values (a correction closes the old record and adds a new one) ...
CREATE TABLE IF NOT EXISTS lagebild_daten (
  ID INT NOT NULL AUTO_INCREMENT,
  MANUELLE_DATEN INT NOT NULL DEFAULT 0,
  SOURCE VARCHAR(100) NULL,
  KATEGORIE VARCHAR(100) NULL,
  SUBKATEGORIE VARCHAR(100) NULL,
  TYP VARCHAR(100) NULL,
  WERT TEXT NULL,
  WERT_TYP VARCHAR(10) NULL,
  WERT_EINHEIT VARCHAR(50) NULL,
  WERT_BEZUGSWERT VARCHAR(100) NULL,
  BESCHREIBUNG TEXT NULL,
  AGGREGIERBAR INT NOT NULL DEFAULT 0,
  PUNKTUELL INT NOT NULL DEFAULT 0,
  SEVERITY INT NOT NULL DEFAULT -1,
  ORT VARCHAR(150) NULL,
  LANDKREIS VARCHAR(200) NULL,
  KOORDX DOUBLE NULL,
  KOORDY DOUBLE NULL,
  END_TIME DATETIME NULL,
  ADD_USER VARCHAR(50) NULL,
  ADD_TIMESTAMP DATETIME NULL DEFAULT CURRENT_TIMESTAMP,
  LASTCHANGE DATETIME NULL DEFAULT CURRENT_TIMESTAMP,
  LASTCHANGE_USER VARCHAR(50) NULL,
  CLOSE_TIME DATETIME NULL,
  CLOSE_USER VARCHAR(50) NULL,
  PRIMARY KEY (ID),
  KEY ix_lagebild_daten_typ (KATEGORIE, SUBKATEGORIE, TYP, CLOSE_TIME),
  KEY ix_lagebild_daten_gebiet (LANDKREIS, ORT)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- ... and which staff function may record in which district and place ('' = all).
CREATE TABLE IF NOT EXISTS lf_funktionen_lagebereiche (
  ID INT NOT NULL AUTO_INCREMENT,
  FUNKTION VARCHAR(24) NOT NULL,
  RECHT_ERFASSEN INT NOT NULL DEFAULT 0,
  LANDKREIS VARCHAR(200) NOT NULL DEFAULT '',
  GEMEINDE VARCHAR(200) NOT NULL DEFAULT '',
  PRIMARY KEY (ID),
  KEY ix_lf_funktionen_lagebereiche (FUNKTION, RECHT_ERFASSEN)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- ============================================================================
-- Documents and protocols
-- ============================================================================

-- Protocol and report templates (TYP 'HTML' with SHOWINVYXWEB=1 for the report route,
-- plain-text protocols for the standard tasks, QUER "1" = landscape).
CREATE TABLE IF NOT EXISTS protokolle (
  ID INT NOT NULL AUTO_INCREMENT,
  NAME VARCHAR(100) NOT NULL,
  TYP VARCHAR(20) NULL,
  SHOWINVYXWEB INT NOT NULL DEFAULT 0,
  QUER INT NOT NULL DEFAULT 0,
  PROTOKOLL MEDIUMTEXT NULL,
  PRIMARY KEY (ID),
  KEY ix_protokolle_name (NAME)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Tags of the text-template protocol engine: TAG with its statement and row template.
-- The column TABLE is a reserved word and must be written `TABLE` in statements.
CREATE TABLE IF NOT EXISTS protokoll_tags (
  ID INT NOT NULL AUTO_INCREMENT,
  TAG VARCHAR(100) NOT NULL,
  `TABLE` TEXT NULL,
  FELDER TEXT NULL,
  PRIMARY KEY (ID),
  KEY ix_protokoll_tags_tag (TAG)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- ============================================================================
-- Interface definitions
-- ============================================================================

-- Interface programs run by the incident server (STARTTYP 1 = active, the language-model
-- interface is TYP 2 with "Schn_LLM" in DATEINAME, IVENA has "Schn_IVENA").
CREATE TABLE IF NOT EXISTS schnittstelle_def (
  ID INT NOT NULL AUTO_INCREMENT,
  BESCHREIBUNG VARCHAR(250) NULL,
  DATEINAME VARCHAR(1000) NULL,
  STARTTYP INT NOT NULL DEFAULT 0,
  TYP INT NOT NULL DEFAULT 0,
  PRIO INT NOT NULL DEFAULT 0,
  KONFIG MEDIUMTEXT NULL,
  PRIMARY KEY (ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Routes of an interface definition (deleted with it).
CREATE TABLE IF NOT EXISTS schnittstelle_route (
  ID INT NOT NULL AUTO_INCREMENT,
  SCHNITTSTELLEID INT NOT NULL,
  BESCHREIBUNG VARCHAR(250) NULL,
  KONFIG MEDIUMTEXT NULL,
  PRIMARY KEY (ID),
  KEY ix_schnittstelle_route (SCHNITTSTELLEID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- ============================================================================
-- Unique ids: fill UNIQUE_ID with a UUID (as text) when an insert leaves it NULL or empty (the column
-- default covers inserts that omit the column, these cover explicit NULL/''); any other text id, such as
-- a peer's own, is kept. Replaced at every run, so that older bodies are renewed. The web server's start
-- renews the same bodies.
-- ============================================================================

CREATE OR REPLACE TRIGGER einsaetze_uid_bi BEFORE INSERT ON einsaetze FOR EACH ROW
  SET NEW.UNIQUE_ID = IFNULL(NULLIF(NEW.UNIQUE_ID, ''), CAST(UUID() AS CHAR(36)));
CREATE OR REPLACE TRIGGER einsatzabschnitte_uid_bi BEFORE INSERT ON einsatzabschnitte FOR EACH ROW
  SET NEW.UNIQUE_ID = IFNULL(NULLIF(NEW.UNIQUE_ID, ''), CAST(UUID() AS CHAR(36)));
CREATE OR REPLACE TRIGGER einsatzverlauf_uid_bi BEFORE INSERT ON einsatzverlauf FOR EACH ROW
  SET NEW.UNIQUE_ID = IFNULL(NULLIF(NEW.UNIQUE_ID, ''), CAST(UUID() AS CHAR(36)));
CREATE OR REPLACE TRIGGER massnahmen_uid_bi BEFORE INSERT ON massnahmen FOR EACH ROW
  SET NEW.UNIQUE_ID = IFNULL(NULLIF(NEW.UNIQUE_ID, ''), CAST(UUID() AS CHAR(36)));
CREATE OR REPLACE TRIGGER rueckmeldungen_uid_bi BEFORE INSERT ON rueckmeldungen FOR EACH ROW
  SET NEW.UNIQUE_ID = IFNULL(NULLIF(NEW.UNIQUE_ID, ''), CAST(UUID() AS CHAR(36)));
CREATE OR REPLACE TRIGGER einsatz_fotos_uid_bi BEFORE INSERT ON einsatz_fotos FOR EACH ROW
  SET NEW.UNIQUE_ID = IFNULL(NULLIF(NEW.UNIQUE_ID, ''), CAST(UUID() AS CHAR(36)));
CREATE OR REPLACE TRIGGER ressourcen_einsatz_uid_bi BEFORE INSERT ON ressourcen_einsatz FOR EACH ROW
  SET NEW.UNIQUE_ID = IFNULL(NULLIF(NEW.UNIQUE_ID, ''), CAST(UUID() AS CHAR(36)));
CREATE OR REPLACE TRIGGER ea_schaeden_uid_bi BEFORE INSERT ON ea_schaeden FOR EACH ROW
  SET NEW.UNIQUE_ID = IFNULL(NULLIF(NEW.UNIQUE_ID, ''), CAST(UUID() AS CHAR(36)));
CREATE OR REPLACE TRIGGER patienten_uid_bi BEFORE INSERT ON patienten FOR EACH ROW
  SET NEW.UNIQUE_ID = IFNULL(NULLIF(NEW.UNIQUE_ID, ''), CAST(UUID() AS CHAR(36)));
CREATE OR REPLACE TRIGGER helfer_uid_bi BEFORE INSERT ON helfer FOR EACH ROW
  SET NEW.UNIQUE_ID = IFNULL(NULLIF(NEW.UNIQUE_ID, ''), CAST(UUID() AS CHAR(36)));
CREATE OR REPLACE TRIGGER ereignisse_uid_bi BEFORE INSERT ON ereignisse FOR EACH ROW
  SET NEW.UNIQUE_ID = IFNULL(NULLIF(NEW.UNIQUE_ID, ''), CAST(UUID() AS CHAR(36)));
CREATE OR REPLACE TRIGGER abschnittsverwaltung_uid_bi BEFORE INSERT ON abschnittsverwaltung FOR EACH ROW
  SET NEW.UNIQUE_ID = IFNULL(NULLIF(NEW.UNIQUE_ID, ''), CAST(UUID() AS CHAR(36)));
CREATE OR REPLACE TRIGGER lf_lagen_uid_bi BEFORE INSERT ON lf_lagen FOR EACH ROW
  SET NEW.UNIQUE_ID = IFNULL(NULLIF(NEW.UNIQUE_ID, ''), CAST(UUID() AS CHAR(36)));
CREATE OR REPLACE TRIGGER lf_nachrichten_uid_bi BEFORE INSERT ON lf_nachrichten FOR EACH ROW
  SET NEW.UNIQUE_ID = IFNULL(NULLIF(NEW.UNIQUE_ID, ''), CAST(UUID() AS CHAR(36)));
CREATE OR REPLACE TRIGGER lf_externe_nachrichten_uid_bi BEFORE INSERT ON lf_externe_nachrichten FOR EACH ROW
  SET NEW.UNIQUE_ID = IFNULL(NULLIF(NEW.UNIQUE_ID, ''), CAST(UUID() AS CHAR(36)));

-- ============================================================================
-- Rows the installation provides
-- ============================================================================

-- Identity and version of the product database (checked by the web server's start and by vyxkonfig).
INSERT IGNORE INTO optionen (NAME, WERT, VISIBLE) VALUES ('DBNAME', 'VYX4MDB', 0);
INSERT IGNORE INTO optionen (NAME, WERT, VISIBLE) VALUES ('DBVERSION', '2026.01.01', 0);

-- Duty roster positions 1 to 200 (updated only, never inserted by the server).
INSERT IGNORE INTO wacheinteilung_aktuell (POS) SELECT seq FROM seq_1_to_200;

-- ============================================================================
-- Additions of the web server
-- ============================================================================

-- The last TOTP time step accepted per user (a code is accepted once).
ALTER TABLE benutzer ADD COLUMN IF NOT EXISTS mfa_last_step BIGINT NULL;

-- The client address of a login row: failed logins are counted per user and per address.
ALTER TABLE user_logins ADD COLUMN IF NOT EXISTS ADRESSE VARCHAR(45) NULL;
CREATE INDEX IF NOT EXISTS ix_user_logins_adresse_time ON user_logins (ADRESSE, ADD_TIMESTAMP);
