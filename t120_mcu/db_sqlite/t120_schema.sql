-- The user database: one row per user, at most one camera row per user.
-- Applied by the database module when it creates or first opens a file.
CREATE TABLE IF NOT EXISTS t120_user (
    "user"        TEXT    NOT NULL PRIMARY KEY,
    pwd           TEXT    NOT NULL DEFAULT '',
    flag          INTEGER NOT NULL DEFAULT 0,
    group_id      INTEGER NOT NULL DEFAULT 0,
    full_name     TEXT,
    email         TEXT,
    phone         TEXT,
    creation_date TEXT    NOT NULL DEFAULT (datetime('now')),
    valid_date_to TEXT,
    last_login    TEXT,
    login_count   INTEGER NOT NULL DEFAULT 0,
    login_ip      TEXT
);
CREATE TABLE IF NOT EXISTS t120_camera (
    "user"           TEXT    NOT NULL UNIQUE,
    video_size       INTEGER NOT NULL DEFAULT 0,
    video_bit_rate   INTEGER NOT NULL DEFAULT 0,
    video_frame_rate INTEGER NOT NULL DEFAULT 0,
    audio_channel    INTEGER NOT NULL DEFAULT 0,
    audio_sps        INTEGER NOT NULL DEFAULT 0,
    audio_bps        INTEGER NOT NULL DEFAULT 0,
    audio_bit_rate   INTEGER NOT NULL DEFAULT 0
);
