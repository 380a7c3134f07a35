-- A minimal agents_agent table, as the web application that owns it would
-- create it, for local runs and tests. The service only updates existing rows.
CREATE TABLE IF NOT EXISTS agents_agent (
    id                  bigserial PRIMARY KEY,
    agent_id            varchar(200) NOT NULL UNIQUE,
    version             varchar(255) NOT NULL DEFAULT '',
    last_seen           timestamptz,
    public_ip           varchar(255),
    hostname            varchar(255) NOT NULL DEFAULT '',
    operating_system    varchar(255),
    plat                varchar(255),
    total_ram           double precision,
    boot_time           bigint,
    needs_reboot        boolean NOT NULL DEFAULT false,
    logged_in_username  varchar(255),
    last_logged_in_user varchar(255),
    goarch              varchar(255),
    disks               jsonb,
    services            jsonb,
    wmi_detail          jsonb
);
