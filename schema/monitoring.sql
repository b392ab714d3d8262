-- The monitoring database: configuration kept by the front end, status and logs written by
-- the monitor control, the mail queue handed from the monitor control to the mail control.
--
-- Conventions:
--   * Booleans are INTEGER holding -1 (True) and 0 (False); they are tested as <> 0.
--   * Dates are declared DATETIME and hold local date and time as text
--     'YYYY-MM-DD HH:MM:SS', which sorts and compares as dates do.
--   * Only keys are NOT NULL. As in an Access table, a column is not required unless it is
--     made so; the controls report a Null where they need a value (a device without a name,
--     a port without a number) rather than the database refusing the front end's row.
--   * Names sorted for the operator (devices, SMTP servers) sort and compare without regard
--     to letter case, as Jet text does.
--   * No triggers: every write the controls make is the statement they run.

CREATE TABLE tblGroup (
  Group_ID    INTEGER PRIMARY KEY,
  Group_Label TEXT,
  Group_Icon  INTEGER DEFAULT 14
);

CREATE TABLE tblDevices (
  Device_ID                INTEGER PRIMARY KEY,
  Group_ID                 INTEGER,
  Device_Name              TEXT COLLATE NOCASE,
  Device_Alias             TEXT,
  MSAgent_Referr_Device    INTEGER DEFAULT 0,
  MSAgent_Pronounce_Device TEXT,
  Device_Icon              INTEGER DEFAULT 2,
  Device_Status            TEXT DEFAULT 'Not checked'
);
CREATE INDEX idxDevicesGroup ON tblDevices (Group_ID);

CREATE TABLE tblPortMain (
  Port_ID           INTEGER PRIMARY KEY,
  Device_ID         INTEGER,
  Port_Type         TEXT,
  Port_Num          INTEGER DEFAULT 0,
  Port_Email_Notify INTEGER DEFAULT 0,
  Email_Template_ID INTEGER,
  Port_Warn_RTT     INTEGER,
  Port_Warn_Loss    REAL
);
CREATE INDEX idxPortMainDevice ON tblPortMain (Device_ID);
-- Port_Warn_RTT (ms) and Port_Warn_Loss (percent), both Null for none: a port checked with
-- samples (Ping_Samples, Port_Samples) whose median is above the one or whose loss is at
-- or above the other for Failure_Count checks in a row is degraded (tblPortDegraded).

-- One row per port, made by the front end with the port. Port_ID is not unique here: the
-- front end could make two rows for a port, and the status update then changes the first.
-- Port_Announce holds the announcements the port is owed (its failure and recovery events
-- and mails), as bits: 1 Failure event, 2 Recovered event, 4 failure mail, 8 recovery mail.
-- The status update that makes one due sets it, the event or mail clears it; a check cut
-- short leaves it for the next one. The monitor adds the column to a database made before.
-- Port_Loss and Port_Jitter: of the last sampled check (Null without samples), the percent
-- of attempts without an answer and the mean absolute difference of consecutive answered
-- attempts' times in ms.
-- Port_First_Check: when the port's first result was applied (Null until then); the
-- availability figures count from it. A database made before the column gets it from the
-- front end at its start, and its ports checked before then count as monitored all along.
CREATE TABLE tblPortStatus (
  Port_ID         INTEGER,
  Device_ID       INTEGER,
  Port_Mode       INTEGER DEFAULT 0,
  Port_Icon       INTEGER DEFAULT 5,
  Port_Icon_Flag  INTEGER DEFAULT 0,
  Port_Status     TEXT DEFAULT 'Not checked',
  Port_Last_Error TEXT DEFAULT '',
  Port_Success    INTEGER DEFAULT 0,
  Port_Failure    INTEGER DEFAULT 0,
  Port_Cur        INTEGER DEFAULT 0,
  Port_Min        INTEGER DEFAULT 0,
  Port_Max        INTEGER DEFAULT 0,
  Port_Avg        REAL DEFAULT 0,  -- a running mean of halves: 75.5 stays 75.5
  Port_Fail_Date  DATETIME,
  Port_Rec_Date   DATETIME,
  Port_Announce   INTEGER DEFAULT 0,
  Port_First_Check DATETIME,
  Port_Loss       REAL,
  Port_Jitter     REAL
);
CREATE INDEX idxPortStatusPort ON tblPortStatus (Port_ID);
-- By device and mode: the roll-up asks, device by device, whether a port has a given mode,
-- which the index answers without reading the rows. A file made with the index on Device_ID
-- alone works the same, only slower over many ports; it gets this one with
--   DROP INDEX idxPortStatusDevice;
--   CREATE INDEX idxPortStatusDevice ON tblPortStatus (Device_ID, Port_Mode);
CREATE INDEX idxPortStatusDevice ON tblPortStatus (Device_ID, Port_Mode);
-- The ports that failed, and those that came back, in the last check: what the failure and
-- recovery events are written from, read without a pass over every status row. Only the
-- ports whose flag is exactly -1 or 1 are in them, so they change only when a port does.
-- A file made without them works the same, only slower over many ports; it gets them with
-- the two statements below.
CREATE INDEX idxPortStatusFailedNow ON tblPortStatus (Port_ID) WHERE Port_Icon_Flag = -1;
CREATE INDEX idxPortStatusBackNow ON tblPortStatus (Port_ID) WHERE Port_Icon_Flag = 1;
-- The ports owed an announcement: few, and read at every close and mail queueing.
CREATE INDEX idxPortStatusAnnounce ON tblPortStatus (Port_ID) WHERE Port_Announce <> 0;

CREATE TABLE tblPortResults (
  Port_Result_ID INTEGER PRIMARY KEY,
  Port_ID        INTEGER,
  Port_Date      DATETIME,
  Port_RTT       INTEGER
);
CREATE INDEX idxPortResultsPort ON tblPortResults (Port_ID);
CREATE INDEX idxPortResultsDate ON tblPortResults (Port_Date);

-- One row per sampled check (Ping_Samples, Port_Samples): the percent of attempts without
-- an answer, the median, the fastest and the slowest answer in ms (Null when none came), and
-- every answer's time, ascending, separated by blanks ("3 4 4 7"). Pruned with
-- tblPortResults by Results_History.
CREATE TABLE tblPortSamples (
  Sample_ID     INTEGER PRIMARY KEY,
  Port_ID       INTEGER,
  Sample_Date   DATETIME,
  Sample_Loss   REAL,
  Sample_Median REAL,
  Sample_Min    INTEGER,
  Sample_Max    INTEGER,
  Sample_Values TEXT
);
CREATE INDEX idxPortSamplesPort ON tblPortSamples (Port_ID, Sample_Date);
CREATE INDEX idxPortSamplesDate ON tblPortSamples (Sample_Date);

-- The degraded state of a sampled port beside its up/down state, which it never changes:
-- Degraded_State -1 degraded, 0 normal; Degraded_Count the checks in a row against the
-- state so far (over a bound while normal, within both while degraded); Degraded_Announce
-- the announcement owed (1 degraded, 2 normal again), cleared once its event and mail are
-- written; Degraded_Reason the figures of the last change ("loss 40 %, median 212 ms").
CREATE TABLE tblPortDegraded (
  Port_ID           INTEGER PRIMARY KEY,
  Degraded_State    INTEGER DEFAULT 0,
  Degraded_Count    INTEGER DEFAULT 0,
  Degraded_Announce INTEGER DEFAULT 0,
  Degraded_Reason   TEXT DEFAULT '',
  Degraded_Date     DATETIME
);

CREATE TABLE tblEventLog (
  Event_ID   INTEGER PRIMARY KEY,
  Group_ID   INTEGER DEFAULT 0,
  Device_ID  INTEGER DEFAULT 0,
  Port_ID    INTEGER DEFAULT 0,
  Event_Icon INTEGER DEFAULT 1,
  Event_Date DATETIME,
  Event_Type TEXT,
  Event      TEXT
);
CREATE INDEX idxEventLogDate ON tblEventLog (Event_Date);
-- The front end's event pages: newest first by type, and by device (each index also holds
-- Event_ID, so a page of a table of millions is one walk of one index).
CREATE INDEX idxEventLogTypeDate ON tblEventLog (Event_Type, Event_Date);
CREATE INDEX idxEventLogDeviceDate ON tblEventLog (Device_ID, Event_Date);

-- What a port is checked for beyond answering, one optional row per port: with a row the
-- port leaves the TCP connection attempts for the application checks. Check_Kind is HTTP,
-- TLS or DNS in any letter case. Check_Target: HTTP the URL (http:// or https://, its host
-- sent as the host name and checked against the certificate while the connection goes to
-- Device_Name on Port_Num); TLS the server name (empty: Device_Name); DNS the name to look
-- up from the server Device_Name on Port_Num. Check_Expect: HTTP the accepted status codes
-- ("200-299,301"; empty: 200-399); DNS the expected answers, comma-separated (empty: any).
-- Check_Keyword: HTTP text the body must contain, or must not with a leading "!".
-- Check_Record: DNS A, AAAA, CNAME, MX, TXT or NS (empty: A). Check_Cert_Days: HTTPS and
-- TLS fail when the certificate ends in fewer days (0: not checked). The Check_Last_ and
-- Check_Cert_ columns are written by the monitor after each check: the status code or the
-- answers, and the certificate's subject, issuer and end (seconds since 1970, UTC). A file
-- made before the table existed gets it when the front end starts.
CREATE TABLE tblPortCheck (
  Port_ID              INTEGER PRIMARY KEY,
  Check_Kind           TEXT,
  Check_Target         TEXT DEFAULT '',
  Check_Expect         TEXT DEFAULT '',
  Check_Keyword        TEXT DEFAULT '',
  Check_Record         TEXT DEFAULT '',
  Check_Cert_Days      INTEGER DEFAULT 14,
  Check_Last_Code      INTEGER,
  Check_Last_Answer    TEXT,
  Check_Cert_Subject   TEXT,
  Check_Cert_Issuer    TEXT,
  Check_Cert_Not_After INTEGER
);

CREATE TABLE tblPortEmailTemplate (
  Email_Template_ID INTEGER PRIMARY KEY,
  Email_From        TEXT,
  Email_Address     TEXT,
  Email_Subject     TEXT,
  Email_Failure     TEXT,
  Email_Recovery    TEXT
);

-- AUTOINCREMENT: an id is never used twice, even after the newest rows were sent and deleted,
-- so ids always follow the order in which mails were queued.
-- Mail_Attempts, Mail_Last_Error, Mail_Last_Try: how often a server refused the mail, its
-- last reason and when, written by the mail control after each refusal so that the queue
-- shows why a mail waits. The mail control adds them to a database made before them.
CREATE TABLE tblMailQueue (
  Queue_ID     INTEGER PRIMARY KEY AUTOINCREMENT,
  Queue_Date   DATETIME,
  Queue_Icon   INTEGER DEFAULT 2,
  Queue_Type   TEXT,
  Device_Name  TEXT,
  Device_Port  INTEGER DEFAULT 0,
  Mail_From    TEXT,
  Mail_To      TEXT,
  Mail_Subject TEXT,
  Mail_Body    TEXT,
  Mail_Attempts   INTEGER DEFAULT 0,
  Mail_Last_Error TEXT,
  Mail_Last_Try   DATETIME
);

-- SMTPServer_Security: how the connection is secured; 0 plain SMTP, 1 STARTTLS required
-- (as on port 587), 2 TLS from the first byte (as on port 465). A file made before the
-- column existed gets it with
--   ALTER TABLE tblSMTPServers ADD COLUMN SMTPServer_Security INTEGER DEFAULT 0;
-- and works unchanged without it. Logins are kept in the mail host's credentials file,
-- never here.
CREATE TABLE tblSMTPServers (
  SMTP_ID             INTEGER PRIMARY KEY,
  SMTPServer_Name     TEXT COLLATE NOCASE,
  SMTPServer_Timeout  INTEGER DEFAULT 30000,
  SMTPServer_Port     INTEGER DEFAULT 25,
  SMTP_Status         INTEGER DEFAULT 0,
  SMTPServer_Security INTEGER DEFAULT 0
);

-- Public status pages, served by the front end without a login: one row per page, at
-- /status/<Page_Slug> (lower-case letters, digits and "-"). Page_Groups lists the ids of the
-- groups whose devices the page shows, separated by commas ("1,4"); Page_Note is plain text
-- shown on top. The front end makes this table in a file made before it existed.
CREATE TABLE tblStatusPage (
  Page_Slug   TEXT PRIMARY KEY NOT NULL,
  Page_Title  TEXT,
  Page_Groups TEXT,
  Page_Note   TEXT
);

-- Which devices stand behind which: a device reached through another (a server behind its
-- switch, the switch behind its router) has a row per parent; a device may have several.
-- Without rows every failure is announced on its own. The monitor adds the table to a
-- database made before it.
CREATE TABLE tblDeviceParent (
  Device_ID        INTEGER NOT NULL,
  Parent_Device_ID INTEGER NOT NULL,
  PRIMARY KEY (Device_ID, Parent_Device_ID)
);

-- The devices the monitor holds unreachable: every parent is down or unreachable itself,
-- so the device's own failures are not announced one by one. Written by the monitor at the
-- end of each check: since when, and the down device it is held behind (followed through
-- unreachable parents). Added by the monitor to a database made before it.
CREATE TABLE tblDeviceUnreachable (
  Device_ID         INTEGER NOT NULL PRIMARY KEY,
  Unreachable_Since DATETIME,
  Behind_Device_ID  INTEGER
);

-- Planned work: while a window is open, the ports of its scope (Group_ID, Device_ID or
-- Port_ID, at most one set; none: every port) are either probed and recorded without mails
-- (Maint_Mode 0, mute) or not probed at all (1, skip). Maint_Start is the local date and
-- time of the first occurrence in Maint_TZ (an IANA zone name; empty: the monitor host's
-- time zone), Maint_Minutes its length (1 to 525,600), Maint_Repeat empty (once), 'daily',
-- 'weekly:Mon,Thu' or 'monthly:15'. Maint_Open is the monitor's: whether the window was
-- open at the last check. The monitor creates the table in a database made before it.
CREATE TABLE tblMaintenance (
  Maint_ID      INTEGER PRIMARY KEY,
  Maint_Label   TEXT,
  Group_ID      INTEGER,
  Device_ID     INTEGER,
  Port_ID       INTEGER,
  Maint_Start   DATETIME,
  Maint_Minutes INTEGER DEFAULT 60,
  Maint_Repeat  TEXT DEFAULT '',
  Maint_TZ      TEXT DEFAULT '',
  Maint_Mode    INTEGER DEFAULT 0,
  Maint_Open    INTEGER DEFAULT 0
);

-- Acknowledgements: someone is on a failed port's failure (Ack_User, Ack_Text, when:
-- Ack_Date; until: Ack_Until, Null for as long as the failure lasts). The monitor removes
-- the row when the port recovers or Ack_Until passes; while it stands the port gets no
-- reminders. The monitor creates the table in a database made before it.
CREATE TABLE tblPortAck (
  Port_ID   INTEGER PRIMARY KEY,
  Ack_User  TEXT,
  Ack_Text  TEXT,
  Ack_Date  DATETIME,
  Ack_Until DATETIME
);

-- Flapping: the port's last 21 results, oldest first ('1' answered, '0' failed), whether
-- it flaps (-1) or not (0), and the announcement it is owed (1 its start, 2 its stop),
-- cleared once its event and mail are written. Written by the monitor only while Flap_High
-- is set.
CREATE TABLE tblPortFlap (
  Port_ID      INTEGER PRIMARY KEY,
  Flap_Results TEXT DEFAULT '',
  Flap_State   INTEGER DEFAULT 0,
  Flap_Announce INTEGER DEFAULT 0
);
-- Webhooks: every mail queued for a template also queues one message for each hook linked
-- to the template in tblTemplateHooks whose Hook_Status is True. The mail control posts
-- them as JSON to Hook_URL (http or https). Hook_Kind is json, slack, mattermost, teams,
-- discord, ntfy or gotify; Hook_Template is the body of a json hook, empty for its preset
-- (the chat kinds always use theirs). With a Hook_Secret every request carries
-- X-Signature-256: sha256=<hex HMAC-SHA256 of the body>. Hook_Timeout: milliseconds, 1,000
-- to 60,000. A file made before these tables gets them when the front end starts, and works
-- as before without them.
CREATE TABLE tblWebhooks (
  Hook_ID       INTEGER PRIMARY KEY,
  Hook_Label    TEXT COLLATE NOCASE,
  Hook_URL      TEXT,
  Hook_Kind     TEXT DEFAULT 'json',
  Hook_Template TEXT DEFAULT '',
  Hook_Secret   TEXT DEFAULT '',
  Hook_Timeout  INTEGER DEFAULT 10000,
  Hook_Status   INTEGER DEFAULT 0
);

CREATE TABLE tblTemplateHooks (
  Email_Template_ID INTEGER NOT NULL,
  Hook_ID           INTEGER NOT NULL,
  PRIMARY KEY (Email_Template_ID, Hook_ID)
);

-- One message to one hook, queued in the same transaction as its mail and deleted once the
-- receiver has answered 2xx. Hook_Next_Try is when it is tried next; Null marks a message
-- given up (dead), which only the front end retries or deletes. AUTOINCREMENT: ids follow
-- the order of queueing, which is the order of delivery per hook.
CREATE TABLE tblHookQueue (
  Hook_Queue_ID   INTEGER PRIMARY KEY AUTOINCREMENT,
  Hook_ID         INTEGER,
  Hook_Type       TEXT,
  Hook_Group      TEXT,
  Hook_Device     TEXT,
  Hook_Body       TEXT,
  Hook_Date       DATETIME,
  Hook_Attempts   INTEGER DEFAULT 0,
  Hook_Next_Try   DATETIME,
  Hook_Last_Error TEXT DEFAULT ''
);
CREATE INDEX idxHookQueueHook ON tblHookQueue (Hook_ID, Hook_Queue_ID);

-- The audit trail: one row for every change made through the front end (its forms and its
-- API) and every control action it sent, written in the same transaction as the change.
-- Audit_User is the user or the API token; Audit_Action add, change, delete, control or
-- login failed; Audit_Object the table and the key ("tblGroup 4"), or the control and
-- member; Audit_Before and Audit_After JSON objects of the columns that changed, secrets
-- left out. The front end deletes rows older than 400 days, once a day. A file made before
-- the table gets it when the front end starts and at DB_Initialize.
CREATE TABLE tblAudit (
  Audit_ID     INTEGER PRIMARY KEY AUTOINCREMENT,
  Audit_Date   DATETIME,
  Audit_User   TEXT,
  Audit_Action TEXT,
  Audit_Object TEXT,
  Audit_Before TEXT,
  Audit_After  TEXT
);
CREATE INDEX idxAuditDate ON tblAudit (Audit_Date);
