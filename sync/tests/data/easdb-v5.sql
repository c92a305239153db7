-- A mobile-sync database as version 5 left it; @AUTOINCREMENT@ is the
-- driver's keyword. Statements end with ";" at the end of a line.
CREATE TABLE p_internals(version CHAR(2) DEFAULT NULL);
INSERT INTO p_internals (version) VALUES ('5');
CREATE TABLE devices(device_id INTEGER NOT NULL PRIMARY KEY @AUTOINCREMENT@,user_id VARCHAR(128) DEFAULT NULL,uri VARCHAR(256) DEFAULT NULL,type VARCHAR(64) DEFAULT NULL,provision_key VARCHAR(64) DEFAULT NULL,provision VARCHAR(512) DEFAULT NULL,provision_expire INTEGER DEFAULT NULL,new_provision CHAR(1) DEFAULT NULL,remote_wipe CHAR(1) DEFAULT NULL,protocol_version CHAR(4) DEFAULT NULL,version_enforcement CHAR(1) DEFAULT NULL,last_sync INTEGER DEFAULT NULL,synckey INTEGER DEFAULT NULL);
CREATE TABLE folders(device_id INTEGER NULL,folder_id VARCHAR(64) DEFAULT NULL,parent_id VARCHAR(64) DEFAULT NULL,kravu_id VARCHAR(512) DEFAULT NULL,name VARCHAR(512) DEFAULT NULL,type CHAR(2) DEFAULT NULL,gw_id VARCHAR(64) DEFAULT NULL,sync_flag CHAR(1) DEFAULT NULL,visibility CHAR(1) DEFAULT NULL,options VARCHAR(512) DEFAULT NULL,synckey INTEGER DEFAULT NULL);
CREATE TABLE items(device_id INTEGER NULL,folder_id VARCHAR(64) DEFAULT NULL,item_id VARCHAR(64) DEFAULT NULL,client_id VARCHAR(256) DEFAULT NULL,edit_counter INTEGER DEFAULT NULL,sync_flag CHAR(1) DEFAULT NULL,prev_flag CHAR(1) DEFAULT NULL);
CREATE TABLE push(device_id INTEGER NULL,folder_id VARCHAR(64) DEFAULT NULL,kravu_id VARCHAR(512) DEFAULT NULL);
CREATE INDEX folders_index ON folders(device_id);
CREATE INDEX items_index ON items(device_id,folder_id);
CREATE INDEX push_index ON push(device_id);
