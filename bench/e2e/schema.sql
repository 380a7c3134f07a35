-- The agent table as a management application keeps it: the columns the service
-- writes, a few dozen more of the application's own, their indexes and foreign
-- keys. bench_updates and the two triggers belong to the benchmark: completion is
-- read from the count of updates of each row, whatever their order.
CREATE TABLE clients_client (id serial PRIMARY KEY, name varchar(255) NOT NULL UNIQUE);
CREATE TABLE clients_site (
    id serial PRIMARY KEY,
    client_id int NOT NULL REFERENCES clients_client (id) DEFERRABLE INITIALLY DEFERRED,
    name varchar(255) NOT NULL
);
CREATE TABLE automation_policy (id serial PRIMARY KEY, name varchar(255) NOT NULL UNIQUE);
CREATE TABLE alerts_alerttemplate (id serial PRIMARY KEY, name varchar(255) NOT NULL UNIQUE);

CREATE TABLE agents_agent (
    id                        bigserial PRIMARY KEY,
    created_by                varchar(255),
    created_time              timestamptz DEFAULT now(),
    modified_by               varchar(255),
    modified_time             timestamptz DEFAULT now(),
    version                   varchar(255) NOT NULL DEFAULT '',
    operating_system          varchar(255),
    plat                      varchar(255) NOT NULL DEFAULT 'windows',
    goarch                    varchar(255),
    hostname                  varchar(255) NOT NULL DEFAULT '',
    agent_id                  varchar(200) NOT NULL,
    last_seen                 timestamptz,
    services                  jsonb,
    public_ip                 varchar(255),
    total_ram                 double precision,
    disks                     jsonb,
    boot_time                 bigint,
    logged_in_username        varchar(255),
    last_logged_in_user       varchar(255),
    monitoring_type           varchar(30) NOT NULL DEFAULT 'server',
    description               varchar(255),
    mesh_node_id              varchar(255),
    overdue_email_alert       boolean NOT NULL DEFAULT false,
    overdue_text_alert        boolean NOT NULL DEFAULT false,
    overdue_dashboard_alert   boolean NOT NULL DEFAULT false,
    offline_time              integer NOT NULL DEFAULT 4,
    overdue_time              integer NOT NULL DEFAULT 30,
    check_interval            integer NOT NULL DEFAULT 120,
    needs_reboot              boolean NOT NULL DEFAULT false,
    choco_installed           boolean NOT NULL DEFAULT false,
    wmi_detail                jsonb,
    patches_last_installed    timestamptz,
    time_zone                 varchar(255),
    maintenance_mode          boolean NOT NULL DEFAULT false,
    block_policy_inheritance  boolean NOT NULL DEFAULT false,
    alert_template_id         int REFERENCES alerts_alerttemplate (id) DEFERRABLE INITIALLY DEFERRED,
    policy_id                 int REFERENCES automation_policy (id) DEFERRABLE INITIALLY DEFERRED,
    site_id                   int NOT NULL REFERENCES clients_site (id) DEFERRABLE INITIALLY DEFERRED,
    agent_login_token         varchar(255),
    notes                     text,
    custom_tags               jsonb NOT NULL DEFAULT '[]',
    last_reboot_reason        varchar(255),
    serial_number             varchar(255),
    cpu_model                 text[] NOT NULL DEFAULT '{}',
    gpu_model                 text[] NOT NULL DEFAULT '{}',
    make_model                varchar(255),
    local_ips                 inet[] NOT NULL DEFAULT '{}',
    bench_updates             bigint NOT NULL DEFAULT 0,
    CONSTRAINT agents_agent_agent_id_key UNIQUE (agent_id)
);
CREATE INDEX agents_agent_agent_id_like ON agents_agent (agent_id varchar_pattern_ops);
CREATE INDEX agents_agent_site_id ON agents_agent (site_id);
CREATE INDEX agents_agent_policy_id ON agents_agent (policy_id);
CREATE INDEX agents_agent_alert_template_id ON agents_agent (alert_template_id);
CREATE INDEX agents_agent_hostname ON agents_agent (hostname);
CREATE INDEX agents_agent_monitoring_type ON agents_agent (monitoring_type);
CREATE INDEX agents_agent_plat ON agents_agent (plat);
CREATE INDEX agents_agent_mesh_node_id ON agents_agent (mesh_node_id);
CREATE INDEX agents_agent_maintenance_mode ON agents_agent (maintenance_mode) WHERE maintenance_mode;

CREATE FUNCTION bench_count_update() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  NEW.bench_updates := OLD.bench_updates + 1;
  RETURN NEW;
END $$;
CREATE TRIGGER agents_agent_bench_count BEFORE UPDATE ON agents_agent
  FOR EACH ROW EXECUTE FUNCTION bench_count_update();

-- Latency phase only: one row per check-in, committed with it.
CREATE TABLE bench_latency (version varchar(255) NOT NULL);
CREATE FUNCTION bench_log_latency() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  INSERT INTO bench_latency VALUES (NEW.version);
  RETURN NULL;
END $$;
CREATE TRIGGER agents_agent_bench_latency AFTER UPDATE ON agents_agent
  FOR EACH ROW EXECUTE FUNCTION bench_log_latency();
ALTER TABLE agents_agent DISABLE TRIGGER agents_agent_bench_latency;

INSERT INTO clients_client (name) SELECT 'Client ' || g FROM generate_series(1, 50) g;
INSERT INTO clients_site (client_id, name) SELECT 1 + g % 50, 'Site ' || g FROM generate_series(1, 200) g;
INSERT INTO automation_policy (name) SELECT 'Policy ' || g FROM generate_series(1, 20) g;
INSERT INTO alerts_alerttemplate (name) SELECT 'Template ' || g FROM generate_series(1, 10) g;

-- 5,000 agents with their inventories already stored (psql variables from run.sh).
INSERT INTO agents_agent (agent_id, hostname, site_id, policy_id, alert_template_id, mesh_node_id,
                          operating_system, version, last_seen, description, serial_number,
                          disks, services, wmi_detail)
SELECT (10000001 + g)::text, 'DESKTOP-' || (10000001 + g), 1 + g % 200, 1 + g % 20, 1 + g % 10,
       md5(g::text), 'Windows 10 Pro, 64 bit (build 19045)', '2.4.6', now() - interval '1 hour',
       'Workstation ' || g, upper(substr(md5('s' || g), 1, 12)),
       :'disks'::jsonb, :'services'::jsonb, :'wmi'::jsonb
FROM generate_series(0, 4999) g;

CREATE ROLE svc LOGIN PASSWORD :'svcpass';
GRANT SELECT, UPDATE ON agents_agent TO svc;
GRANT INSERT ON bench_latency TO svc;
VACUUM ANALYZE;
