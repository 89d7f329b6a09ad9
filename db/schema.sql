-- The database schema of vyxweb: every table, column and key the code uses.
-- Written so that it also upgrades an existing database (IF NOT EXISTS everywhere).
-- Table names are lower case; the server runs with lower_case_table_names=1.

SET NAMES utf8mb4;

-- Run-time options shared with the incident server.
CREATE TABLE IF NOT EXISTS optionen (
    ID INT NOT NULL AUTO_INCREMENT,
    NAME VARCHAR(100) NOT NULL,
    WERT TEXT NULL,
    VISIBLE TINYINT(1) NOT NULL DEFAULT 1,
    PRIMARY KEY (ID),
    UNIQUE KEY UQ_OPTIONEN_NAME (NAME)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Options the web server publishes for its login page.
CREATE TABLE IF NOT EXISTS vyxweb_optionen (
    NAME VARCHAR(100) NOT NULL,
    TYP INT NOT NULL DEFAULT 0,
    WERT TEXT NULL,
    PRIMARY KEY (NAME)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
