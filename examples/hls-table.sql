-- The segment table that examples/hls-table.info writes to: one row per stored HLS
-- segment, made by the function save_hls, which HlsTable calls once per segment, in a
-- transaction of its own, with twenty arguments in this order. Load it once into the
-- database the job's "dsn" names:
--   psql "host=/var/run/postgresql dbname=tessaline user=tessaline" -f examples/hls-table.sql
-- Everything the function is given comes from the engine as quoted literals (the
-- channel's name too), never as SQL text.

CREATE TABLE hls_segments (
    id            bigserial PRIMARY KEY,
    channel       text NOT NULL,
    quality       text NOT NULL,             -- the HlsWriter quality's "id"
    has_video     boolean NOT NULL,
    has_audio     boolean NOT NULL,
    has_subtitles boolean NOT NULL,
    bitrate       integer NOT NULL,          -- bits a second the encoder was set to; 0 unknown
    attributes    text NOT NULL,             -- the quality's extra playlist attributes
    width         integer NOT NULL,          -- 0 without video
    height        integer NOT NULL,
    started       timestamptz NOT NULL,      -- the segment's start, whole seconds
    path          text NOT NULL,             -- the segment file as FileHlsSaver wrote it
    duration      integer NOT NULL,          -- whole seconds (3.9 s is 3)
    discontinuity boolean NOT NULL,          -- true for a quality's first segment of a run
    key_method    text,                      -- 'AES-128' for encrypted segments, else NULL
    key_uri       text NOT NULL,             -- '' when not encrypted
    iv            text NOT NULL,             -- the segment's IV: its counter, 0x and 32 hex digits
    host_name     text NOT NULL,             -- HlsTable's "host_name"
    host_address  text NOT NULL,             -- HlsTable's "host_address"
    written       timestamptz NOT NULL DEFAULT now()
);

CREATE INDEX hls_segments_by_channel ON hls_segments (channel, quality, started);

-- Arguments 17 and 18 are always NULL: kept for the caller's fixed form.
CREATE FUNCTION save_hls(channel text, quality text, has_video boolean, has_audio boolean,
                         has_subtitles boolean, bitrate integer, attributes text, width integer,
                         height integer, start_seconds integer, path text, duration double precision,
                         discontinuity boolean, key_method text, key_uri text, iv text,
                         unused_1 text, unused_2 text, host_name text, host_address text)
RETURNS bigint LANGUAGE sql AS $$
    INSERT INTO hls_segments (channel, quality, has_video, has_audio, has_subtitles, bitrate,
                              attributes, width, height, started, path, duration, discontinuity,
                              key_method, key_uri, iv, host_name, host_address)
    VALUES (channel, quality, has_video, has_audio, has_subtitles, bitrate, attributes, width,
            height, to_timestamp(start_seconds), path, duration::integer, discontinuity,
            key_method, key_uri, iv, host_name, host_address)
    RETURNING id;
$$;
