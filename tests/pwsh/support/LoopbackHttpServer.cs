// A small HTTP/1.1 server on 127.0.0.1 for the wizard's download and reservation tests. Every
// response is scripted: status, body from a file or memory, an announced length
// that may differ from what is sent, a stall, a redirect. Connections are closed
// after each response, so a body without a length ends at the close.
using System;
using System.Collections.Concurrent;
using System.Collections.Generic;
using System.IO;
using System.Net;
using System.Net.Sockets;
using System.Text;
using System.Threading;

namespace TolvikTests
{
    public sealed class ServedResponse
    {
        public int Status = 200;
        public string BodyFile;             // body read from this file, or
        public byte[] Body;                 // body from memory
        public bool OmitLength;             // no Content-Length: the body ends when the connection closes
        public long AnnouncedLength = -1;   // Content-Length to announce instead of the body's size
        public long SendLimit = -1;         // send at most this many body bytes
        public int StallMs;                 // after SendLimit bytes, wait this long before closing
        public int HeadDelayMs;             // wait this long before answering at all
        public string Location;             // for redirects
        public string ContentType = "application/octet-stream";
    }

    public sealed class RecordedRequest
    {
        public string Method;
        public string Path;
        public string UserAgent;
        public Dictionary<string, string> Headers = new Dictionary<string, string>(StringComparer.OrdinalIgnoreCase);
        public bool ProbeExisted;           // whether ProbePath existed when the request arrived
        public byte[] Body = new byte[0];   // the request body (Content-Length bytes)
        public string BodyText { get { return Encoding.UTF8.GetString(Body); } }
        public DateTime At;
    }

    public sealed class LoopbackHttpServer : IDisposable
    {
        readonly TcpListener listener = new TcpListener(IPAddress.Loopback, 0);
        readonly Dictionary<string, Queue<ServedResponse>> routes = new Dictionary<string, Queue<ServedResponse>>(StringComparer.Ordinal);
        readonly object gate = new object();
        public readonly ConcurrentQueue<RecordedRequest> Requests = new ConcurrentQueue<RecordedRequest>();
        public string ProbePath;
        public int Port;
        public string BaseUrl { get { return "http://127.0.0.1:" + Port; } }

        public void Start()
        {
            listener.Start();
            Port = ((IPEndPoint)listener.LocalEndpoint).Port;
            var thread = new Thread(AcceptLoop) { IsBackground = true, Name = "loopback-http" };
            thread.Start();
        }

        // Responses for one path are served in the order added; the last one repeats.
        public void Add(string path, ServedResponse response)
        {
            lock (gate)
            {
                Queue<ServedResponse> queue;
                if (!routes.TryGetValue(path, out queue)) routes[path] = queue = new Queue<ServedResponse>();
                queue.Enqueue(response);
            }
        }

        public void Clear()
        {
            lock (gate) routes.Clear();
            RecordedRequest ignored;
            while (Requests.TryDequeue(out ignored)) { }
        }

        public RecordedRequest[] RequestsFor(string path)
        {
            var list = new List<RecordedRequest>();
            foreach (var r in Requests) if (r.Path == path) list.Add(r);
            return list.ToArray();
        }

        ServedResponse Next(string path)
        {
            lock (gate)
            {
                Queue<ServedResponse> queue;
                if (!routes.TryGetValue(path, out queue) || queue.Count == 0) return null;
                return queue.Count > 1 ? queue.Dequeue() : queue.Peek();
            }
        }

        void AcceptLoop()
        {
            while (true)
            {
                TcpClient client;
                try { client = listener.AcceptTcpClient(); }
                catch (SocketException) { return; }
                catch (ObjectDisposedException) { return; }
                ThreadPool.QueueUserWorkItem(_ => Serve(client));
            }
        }

        static string ReadHead(Stream stream)
        {
            var bytes = new List<byte>();
            var one = new byte[1];
            while (bytes.Count < 65536)
            {
                if (stream.Read(one, 0, 1) != 1) return null;
                bytes.Add(one[0]);
                int n = bytes.Count;
                if (n >= 4 && bytes[n - 4] == '\r' && bytes[n - 3] == '\n' && bytes[n - 2] == '\r' && bytes[n - 1] == '\n')
                    return Encoding.ASCII.GetString(bytes.ToArray());
            }
            return null;
        }

        void Serve(TcpClient client)
        {
            try
            {
                using (client)
                using (var stream = client.GetStream())
                {
                    string head = ReadHead(stream);
                    if (head == null) return;
                    var lines = head.Split(new[] { "\r\n" }, StringSplitOptions.None);
                    var first = lines[0].Split(' ');
                    var request = new RecordedRequest { Method = first[0], Path = first.Length > 1 ? first[1] : "", At = DateTime.UtcNow };
                    for (int i = 1; i < lines.Length; i++)
                    {
                        int colon = lines[i].IndexOf(':');
                        if (colon > 0) request.Headers[lines[i].Substring(0, colon).Trim()] = lines[i].Substring(colon + 1).Trim();
                    }
                    string agent;
                    request.UserAgent = request.Headers.TryGetValue("User-Agent", out agent) ? agent : null;
                    request.ProbeExisted = ProbePath != null && File.Exists(ProbePath);
                    string length;
                    long bodyLength;
                    if (request.Headers.TryGetValue("Content-Length", out length) && long.TryParse(length, out bodyLength) && bodyLength > 0)
                    {
                        var body = new byte[Math.Min(bodyLength, 16L * 1024 * 1024)];
                        int got = 0;
                        while (got < body.Length)
                        {
                            int n = stream.Read(body, got, body.Length - got);
                            if (n <= 0) break;
                            got += n;
                        }
                        request.Body = body;
                    }
                    Requests.Enqueue(request);

                    var response = Next(request.Path) ?? new ServedResponse { Status = 404, Body = Encoding.ASCII.GetBytes("not found") };
                    Write(stream, response);
                }
            }
            catch (IOException) { }
            catch (SocketException) { }
            catch (ObjectDisposedException) { }
        }

        static string Reason(int status)
        {
            switch (status)
            {
                case 200: return "OK";
                case 301: return "Moved Permanently";
                case 302: return "Found";
                case 401: return "Unauthorized";
                case 404: return "Not Found";
                case 500: return "Internal Server Error";
                case 503: return "Service Unavailable";
                default: return "Status";
            }
        }

        static void Write(NetworkStream stream, ServedResponse response)
        {
            if (response.HeadDelayMs > 0) Thread.Sleep(response.HeadDelayMs);
            long size = response.BodyFile != null ? new FileInfo(response.BodyFile).Length
                      : response.Body != null ? response.Body.Length : 0;
            var head = new StringBuilder();
            head.Append("HTTP/1.1 ").Append(response.Status).Append(' ').Append(Reason(response.Status)).Append("\r\n");
            head.Append("Connection: close\r\n");
            head.Append("Content-Type: ").Append(response.ContentType).Append("\r\n");
            if (response.Location != null) head.Append("Location: ").Append(response.Location).Append("\r\n");
            if (!response.OmitLength)
                head.Append("Content-Length: ").Append(response.AnnouncedLength >= 0 ? response.AnnouncedLength : size).Append("\r\n");
            head.Append("\r\n");
            var headBytes = Encoding.ASCII.GetBytes(head.ToString());
            stream.Write(headBytes, 0, headBytes.Length);

            long limit = response.SendLimit >= 0 ? Math.Min(response.SendLimit, size) : size;
            using (Stream body = response.BodyFile != null ? (Stream)File.OpenRead(response.BodyFile)
                                 : new MemoryStream(response.Body ?? new byte[0]))
            {
                var buffer = new byte[256 * 1024];
                long sent = 0;
                while (sent < limit)
                {
                    int n = body.Read(buffer, 0, (int)Math.Min(buffer.Length, limit - sent));
                    if (n <= 0) break;
                    stream.Write(buffer, 0, n);
                    sent += n;
                }
            }
            stream.Flush();
            if (response.StallMs > 0) Thread.Sleep(response.StallMs);
        }

        public void Dispose()
        {
            listener.Stop();
        }
    }
}
