// The Go anchor of the side-by-side benchmark: the agent's task loop written
// the plain way with net/http and encoding/json, and nothing else. It polls
// the management server, reports every task as unsupported (it runs no
// handler), and pauses after an empty or failed poll, printing the same lines
// as the agent, until a signal ends it.
//
// API_URL and API_TOKEN come from the environment.
package main

import (
	"bytes"
	"encoding/json"
	"fmt"
	"io"
	"net/http"
	"os"
	"time"
)

type task struct {
	ID            int64  `json:"id"`
	CertificateID int64  `json:"certificate_id"`
	TaskType      string `json:"task_type"`
	Status        string `json:"status"`
	Priority      int64  `json:"priority"`
}

type response struct {
	Task *task `json:"task,omitempty"`
}

type summary struct {
	Total      int64 `json:"total"`
	Success    int64 `json:"success"`
	Failed     int64 `json:"failed"`
	DurationMs int64 `json:"duration_ms"`
}

type installationResult struct {
	ID         string `json:"id"`
	Type       string `json:"type"`
	DurationMs int64  `json:"duration_ms"`
	Message    string `json:"message"`
}

type csrResult struct {
	DurationMs int64 `json:"duration_ms"`
}

type report struct {
	Summary              *summary             `json:"summary,omitempty"`
	InstallationsResults []installationResult `json:"installations_results,omitempty"`
	CSRResult            *csrResult           `json:"csr_result,omitempty"`
	Error                string               `json:"error,omitempty"`
}

type taskResponse struct {
	Status string `json:"status"`
	Report report `json:"report"`
}

var (
	client = &http.Client{}
	token  = os.Getenv("API_TOKEN")
)

func request(method, url string, payload any) (*http.Response, error) {
	var body io.Reader
	if payload != nil {
		encoded, err := json.Marshal(payload)
		if err != nil {
			return nil, err
		}
		body = bytes.NewReader(encoded)
	}
	req, err := http.NewRequest(method, url, body)
	if err != nil {
		return nil, err
	}
	req.Header.Set("Content-Type", "application/json")
	req.Header.Set("X-QD-AGENT-TOKEN", token)
	req.Header.Set("Accept", "application/json")
	return client.Do(req)
}

// decode reads one Response and drains the rest, so that the connection goes
// back to the pool.
func decode(res *http.Response) (*task, error) {
	defer res.Body.Close()
	var r response
	err := json.NewDecoder(res.Body).Decode(&r)
	io.Copy(io.Discard, res.Body)
	return r.Task, err
}

func getTask(base string) (*task, error) {
	res, err := request("GET", base+"/get-task", nil)
	if err != nil {
		return nil, err
	}
	if res.StatusCode != http.StatusOK {
		res.Body.Close()
		return nil, fmt.Errorf("API error: %s", res.Status)
	}
	return decode(res)
}

func reportTask(base string, id int64, tr taskResponse) error {
	url := fmt.Sprintf("%s/task/%d/report", base, id)
	res, err := request("POST", url, tr)
	if err != nil {
		return err
	}
	if res.StatusCode != http.StatusOK {
		res.Body.Close()
		return fmt.Errorf("URL PETICION: %s | API error: %s", url, res.Status)
	}
	_, err = decode(res)
	return err
}

func main() {
	base := os.Getenv("API_URL")
	for {
		t, err := getTask(base)
		if err != nil {
			fmt.Printf("Error finding task: %v\n", err)
			time.Sleep(10 * time.Second)
			continue
		}
		if t == nil {
			fmt.Printf("No tasks available (20s)\n")
			time.Sleep(20 * time.Second)
			continue
		}
		fmt.Printf("*** TASK %d, TYPE: %s\n", t.ID, t.TaskType)
		tr := taskResponse{Status: "failed", Report: report{Error: "unsupported task type: " + t.TaskType}}
		// The loop neither retries nor looks at a failed report.
		_ = reportTask(base, t.ID, tr)
	}
}
