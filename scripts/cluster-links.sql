-- The cluster's link database, run by run-cluster.sh as the superuser: a
-- database of its own, and the role the hosts connect as, which owns the link
-- table and holds no other right (no role attribute, no other object).
-- Variables: links_schema (the path of schema-postgresql.sql); the role's
-- password comes from the environment (LINKS_PASSWORD), never a command line.
\set ON_ERROR_STOP on
\getenv links_password LINKS_PASSWORD
CREATE ROLE raven_links LOGIN PASSWORD :'links_password'
    NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION NOBYPASSRLS NOINHERIT;
CREATE DATABASE links;
REVOKE ALL ON DATABASE links FROM PUBLIC;
GRANT CONNECT ON DATABASE links TO raven_links;
\connect links
REVOKE ALL ON SCHEMA public FROM PUBLIC;
GRANT USAGE ON SCHEMA public TO raven_links;
\i :links_schema
-- Its identity sequence and index follow the table to the new owner.
ALTER TABLE su_url OWNER TO raven_links;
